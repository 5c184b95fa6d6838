// The failure channels of the engine.
//
// StrError is an expected failure that travels up the expression chain and
// surfaces in Python as ValueError.  Panic is a broken invariant or an
// unsupported input; it surfaces as the module's panic exception.
// Interrupted stops work on request.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "text.hpp"

namespace vornix {

class StrError : public std::exception {
 public:
  explicit StrError(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& message() const noexcept { return msg_; }

  // Diagnostic form used inside internal-error reports: StrError("...").
  std::string debug() const;

 private:
  std::string msg_;
};

class Panic : public std::exception {
 public:
  explicit Panic(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& message() const noexcept { return msg_; }

 private:
  std::string msg_;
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

[[noreturn]] inline void panic_dtype() { throw Panic(kNotSupportedDtype); }

inline std::string StrError::debug() const { return "StrError(" + escaped_quoted(msg_) + ")"; }

// A failure where success was required stops with this prefix and the error.
inline constexpr const char* kUnwrapErr = "called `Result::unwrap()` on an `Err` value";
[[noreturn]] inline void unwrap_failed(const StrError& e) { panic(std::string(kUnwrapErr) + ": " + e.debug()); }

}  // namespace vornix
