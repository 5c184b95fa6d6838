// The failure channels of the engine.
//
// StrError is an expected failure that travels up the expression chain and
// surfaces in Python as ValueError (TypeError when made by type_error: an
// argument of the wrong type).  Panic is a broken invariant; it surfaces as
// the module's panic exception.  Interrupted stops work on request.
//
// A failure inside an operation of an expression is named after that
// operation once (`located`): the innermost operation names it, so a long
// chain says where it broke.
#pragma once

#include <cstdio>
#include <exception>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "text.hpp"

namespace vornix {

// A request for more memory than can be had: std::bad_alloc saying how much
// (MemoryError in Python, as numpy words it).
class OutOfMemory : public std::bad_alloc {
 public:
  OutOfMemory(size_t count, size_t elem_bytes)
      : msg_(text_of(static_cast<long double>(count) * static_cast<long double>(elem_bytes)) + " for " +
             std::to_string(count) + " elements of " + std::to_string(elem_bytes) + " bytes") {}
  // A block of memory of that many bytes (its elements unknown where it is asked for).
  static OutOfMemory of_bytes(size_t bytes) {
    return OutOfMemory(text_of(static_cast<long double>(bytes)) + " (" + std::to_string(bytes) + " bytes)");
  }
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  explicit OutOfMemory(std::string msg) : msg_(std::move(msg)) {}
  static std::string text_of(long double bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB"};
    long double v = bytes;
    size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(kUnits)) v /= 1024, ++u;
    char text[32];
    std::snprintf(text, sizeof(text), "%.2Lf %s", v, kUnits[u]);
    return std::string("Unable to allocate ") + text;
  }
  std::string msg_;
};

// `op: msg`, unless msg already starts with that name.
inline std::string with_op_name(std::string_view op, const std::string& msg) {
  if (msg.size() > op.size() + 1 && msg.compare(0, op.size(), op) == 0 && msg[op.size()] == ':') return msg;
  std::string out(op);
  out += ": ";
  out += msg;
  return out;
}

class StrError : public std::exception {
 public:
  explicit StrError(std::string msg) : msg_(std::move(msg)) {}
  // A failure caused by an argument of the wrong type (TypeError in Python).
  static StrError type_error(std::string msg) {
    StrError e(std::move(msg));
    e.type_ = true;
    return e;
  }
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& message() const noexcept { return msg_; }
  bool is_type_error() const noexcept { return type_; }
  bool located() const noexcept { return located_; }
  // The same failure named after the operation it happened in.
  StrError at(std::string_view op) const {
    StrError e = *this;
    e.msg_ = with_op_name(op, msg_);
    e.located_ = true;
    return e;
  }

  // Diagnostic form used inside internal-error reports: StrError("...").
  std::string debug() const;

 private:
  std::string msg_;
  bool type_ = false;
  bool located_ = false;
};

class Panic : public std::exception {
 public:
  explicit Panic(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& message() const noexcept { return msg_; }
  bool located() const noexcept { return located_; }
  Panic at(std::string_view op) const {
    Panic e = *this;
    e.msg_ = with_op_name(op, msg_);
    e.located_ = true;
    return e;
  }

 private:
  std::string msg_;
  bool located_ = false;
};

// Work stopped because the user asked (Ctrl-C).  Nothing is reported with it:
// the binding raises the exception the interpreter's signal handler left
// pending.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

[[noreturn]] inline void panic(std::string msg) { throw Panic(std::move(msg)); }

inline constexpr const char* kNotSupportedDtype = "not implemented: Not supported dtype in match_exprs";
inline constexpr const char* kCastUnimplemented = "not implemented: Cast to this dtype is unimplemented";
// An optional value that must be present was not.
inline constexpr const char* kUnwrapNone = "called `Option::unwrap()` on a `None` value";
// A date-time unit other than s, ms, us and ns.
inline constexpr const char* kDatetimeUnitUnsupported = "not support datetime unit";
// The array library's text for a shape that does not fit the requested rank.
inline constexpr const char* kIncompatibleShape = "ShapeError/IncompatibleShape: incompatible shapes";

// An operation handed an element type it does not take: the caller's input,
// so a TypeError in Python (as numpy's ufuncs refuse unsupported types).
[[noreturn]] inline void refuse_type(std::string msg) { throw StrError::type_error(std::move(msg)); }
[[noreturn]] inline void panic_dtype() { refuse_type(kNotSupportedDtype); }

inline std::string StrError::debug() const { return "StrError(" + escaped_quoted(msg_) + ")"; }

// A failure where success was required stops with this prefix and the error.
inline constexpr const char* kUnwrapErr = "called `Result::unwrap()` on an `Err` value";
[[noreturn]] inline void unwrap_failed(const StrError& e) { panic(std::string(kUnwrapErr) + ": " + e.debug()); }

}  // namespace vornix
