// Conversion of method arguments.  A failed conversion raises TypeError
// "argument '{name}': {reason}"; an integer out of range raises OverflowError.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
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
// The items of an iterable, read once by iterating it (its length is never
// trusted); a failure to iterate raises the Python error, or the argument
// error of `name` when one is given.
std::vector<nb::object> sequence_items(nb::handle h, const char* name = nullptr);
// The elements of a sequence argument (any sequence but a str), read once by iteration.
std::vector<nb::object> sequence_arg(nb::handle h, const char* name);

}  // namespace vornix::py
