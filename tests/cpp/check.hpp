// A minimal test harness for the engine's C++ tests.
#pragma once

#include <cstdio>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace check {

// Collects tests while static objects are being built and gives them the checks they fail through.
// The TEST macro leaves a Registrar object behind, whose constructor appends the name and function
// to the shared registry; a runner then walks that list and calls the functions. A failed check
// throws Failure, so the first one ends its test.
struct Case {
  const char* name;
  void (*fn)();
};
// The function-local static is built on first use, so a Registrar in any source file can append to
// it whatever order static objects are initialized in.
inline std::vector<Case>& registry() {
  static std::vector<Case> r;
  return r;
}
struct Registrar {
  Registrar(const char* n, void (*f)()) { registry().push_back({n, f}); }
};
// Deriving from std::runtime_error lets a runner that catches std::exception report it.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class A, class B>
void equal(const A& a, const B& b, const char* ea, const char* eb, const char* file, int line) {
  if (!(a == b)) {
    std::ostringstream os;
    os << file << ":" << line << ": expected " << ea << " == " << eb;
    // The values are printed only if both types can be streamed; otherwise the message has just
    // the two expressions.
    if constexpr (requires(std::ostream& o) { o << a; o << b; }) os << " (" << a << " vs " << b << ")";
    throw Failure(os.str());
  }
}

}  // namespace check

// The function is declared first because the registrar takes its address before the body, which
// follows the macro, is seen.
#define TEST(name)                                                  \
  static void name();                                               \
  static ::check::Registrar registrar_##name(#name, &name);         \
  static void name()

#define CHECK(cond)                                                                                 \
  do {                                                                                              \
    if (!(cond)) throw ::check::Failure(std::string(__FILE__) + ":" + std::to_string(__LINE__) +   \
                                        ": check failed: " #cond);                                  \
  } while (0)

// Both operands are bound to parameters, so each is evaluated once.
#define CHECK_EQ(a, b) ::check::equal((a), (b), #a, #b, __FILE__, __LINE__)

// Checks that `expr` throws `Type` whose what() contains `text`.
#define CHECK_THROWS(Type, text, expr)                                                             \
  do {                                                                                             \
    bool thrown_ = false;                                                                          \
    try {                                                                                          \
      (void)(expr);                                                                                \
    } catch (const Type& e_) {                                                                     \
      thrown_ = std::string(e_.what()).find(text) != std::string::npos;                           \
      if (!thrown_) throw ::check::Failure(std::string(__FILE__) + ":" + std::to_string(__LINE__) + \
                                           ": wrong message: " + e_.what());                      \
    }                                                                                              \
    if (!thrown_) throw ::check::Failure(std::string(__FILE__) + ":" + std::to_string(__LINE__) +  \
                                         ": expected " #Type " from " #expr);                      \
  } while (0)
