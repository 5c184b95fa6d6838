// Conversions between Python objects and arrays / expressions.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "zandor/lazy/expr_core/expr.hpp"

namespace vornix::py {

namespace nb = nanobind;

// Python to expressions.
Expr parse_expr(nb::handle obj, bool copy);
// The other operand of an operator or a comparison: as parse_expr, but a
// Python int from 2**63 to 2**64 - 1 is held as Usize, exactly.
Expr parse_operand(nb::handle obj);
// An operand over a PyExpr's expression: a leaf of its own over the array of
// an unnamed settled node (read without a lock), else a new node over it.
Expr operand_over(const Expr& e);
// The other operand of & and |: as parse_expr, but a numpy bool array is
// read in place without the look at its bytes that parse_expr takes (the
// logic reads a non-zero byte as true, and nothing else reads this operand).
Expr parse_logic_operand(nb::handle obj);
// What parse_expr makes of a numpy bool array (of numpy's own class, read in
// place, not copied) whose bytes are all 0 or 1, made without looking at them;
// nullopt for any other object.  The logic reads it as it stands; anything
// else takes it through checked_bool_leaf first.
std::optional<Expr> unchecked_bool_leaf(nb::handle obj, bool copy);
// Such a leaf once its bytes are looked at: itself where all are 0 or 1, else
// a leaf over a copy of them as 0 / 1, as parse_expr would have made.
Expr checked_bool_leaf(const Expr& leaf);
std::vector<Expr> parse_expr_list(nb::handle obj, bool copy);
Context context_from_py(nb::handle obj);

// numpy arrays to arrays: nullopt when the dtype is not one we read directly.
std::optional<ArrOk> array_from_numpy(nb::handle obj, bool copy);
// A date-time array from a numpy datetime64 array of any unit; NaT and
// instants outside the calendar range become missing.
ArrOk datetime_from_numpy(nb::handle obj);
// A pandas DataFrame (frame true), Series, Index or extension array whose
// dtypes are not all numpy's: nullable numbers, texts and date-times with a
// time zone as typed arrays; nullopt when its `values` serve as they are.
std::optional<ArrOk> pandas_nullable_array(nb::handle obj, bool frame);

// Arrays and evaluated data to Python.
// view: zero-copy where the element type has a numpy counterpart.
nb::object data_to_python(const Data& data, const Context& ctx, bool copy, const std::optional<std::string>& unit);
nb::object array_to_python(const ArrOk& arr, bool copy, const std::optional<std::string>& unit);

// A shared owner of a Python object, released under the interpreter lock.
std::shared_ptr<void> py_owner(PyObject* obj);

}  // namespace vornix::py
