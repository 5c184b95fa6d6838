// Conversion of method arguments.  A failed conversion raises TypeError
// "argument '{name}': {reason}"; an integer out of range raises OverflowError.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornix::py {

namespace nb = nanobind;

[[noreturn]] void raise_arg_type_error(const char* name, const std::string& reason);
// "'{type}' object cannot be converted to '{target}'"
std::string cannot_convert(nb::handle obj, const char* target);

bool arg_bool(nb::handle h, const char* name);
int32_t arg_i32(nb::handle h, const char* name);
int64_t arg_i64(nb::handle h, const char* name);
uint64_t arg_u64(nb::handle h, const char* name);
double arg_f64(nb::handle h, const char* name);
std::string arg_str(nb::handle h, const char* name);
std::optional<std::string> arg_opt_str(nb::handle h, const char* name);
std::optional<double> arg_opt_f64(nb::handle h, const char* name);
// A failed try at one kind of object only says the object is of another kind,
// and the pending error is dropped.  An interrupt or an exit request (an
// exception that is no Exception: KeyboardInterrupt, SystemExit) says nothing
// about the object and goes on unchanged (thrown as nb::python_error).
void drop_failed_try();
// h's attribute `name`, or `fallback` when reading it fails (an interrupt
// raised while reading goes on).
nb::object attr_or(nb::handle h, const char* name, nb::handle fallback);
// The integer `o` stands for (its index) when it has one and it fits 64
// bits; nothing otherwise, with no Python error left set (an interrupt
// raised while asking goes on).
std::optional<int64_t> exact_int64(PyObject* o);
// The same for an integer within 2**64 of zero (every value of I64 and of
// Usize, and a little beyond): exactly, as a 128-bit number.
std::optional<__int128> exact_int_within_2_64(PyObject* o);
// Python's own matching of a call's arguments to named parameters, for the
// functions bound with *args and **kwargs: `out[i]` is the argument of
// `names[i]`, or `defaults[i]` when it is left out (a null default: the
// parameter is required).  A call that does not match raises TypeError
// worded as Python words it, naming `qualname`, a method ("PyExpr.sort",
// whose receiver is counted) or a module function ("expr_register"):
// "PyExpr.sort() missing 1 required positional argument: 'by'".
void match_arguments(const char* qualname, std::span<const char* const> names, std::span<const nb::handle> defaults,
                     const nb::args& args, const nb::kwargs& kwargs, std::span<nb::handle> out);
template <size_t N>
std::array<nb::handle, N> match_arguments(const char* qualname, const char* const (&names)[N],
                                          const nb::handle (&defaults)[N], const nb::args& args,
                                          const nb::kwargs& kwargs) {
  std::array<nb::handle, N> out;
  match_arguments(qualname, names, defaults, args, kwargs, out);
  return out;
}
// TypeError "{qualname}() {what}", as Python words a call that does not match.
[[noreturn]] void raise_call_error(std::string_view qualname, const std::string& what);
// Whether the str `key` spells the parameter name `name` (ASCII, as every
// parameter's is), read in place: no text is made of the key, and one that
// UTF-8 cannot write (a lone surrogate) simply names nothing.
bool keyword_is(PyObject* key, const char* name);
// Python's TypeError "{qualname}() {what} '{key}'", the key written as str()
// writes it (it may hold what UTF-8 cannot).
[[noreturn]] void raise_keyword_error(std::string_view qualname, const char* what, PyObject* key);
// The parameter, of `n` named name_of(i), that the keyword `key` names;
// Python's TypeError when none is so named or filled(i) says it is given.
template <class NameOf, class Filled>
size_t keyword_slot(std::string_view qualname, PyObject* key, size_t n, NameOf name_of, Filled filled) {
  size_t i = 0;
  while (i < n && !keyword_is(key, name_of(i))) ++i;
  if (i == n) raise_keyword_error(qualname, "got an unexpected keyword argument", key);
  if (filled(i)) raise_keyword_error(qualname, "got multiple values for argument", key);
  return i;
}
// "missing 2 required positional arguments: 'a' and 'b'"
std::string missing_arguments_text(const std::vector<const char*>& names);
// "takes 1 positional argument but 2 were given", worded as Python words it
std::string too_many_positional_text(size_t takes, size_t given);

// The items of an iterable, read once by iterating it (its length is never
// trusted); a failure to iterate raises the Python error, or the argument
// error of `name` when one is given.
std::vector<nb::object> sequence_items(nb::handle h, const char* name = nullptr);
// The elements of a sequence argument (any sequence but a str), read once by iteration.
std::vector<nb::object> sequence_arg(nb::handle h, const char* name);

}  // namespace vornix::py
