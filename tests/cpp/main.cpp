// Runs every registered C++ test; an embedded interpreter backs the Object element.
#include <Python.h>

#include "check.hpp"

int main(int argc, char** argv) {
  Py_Initialize();
  int failed = 0, run = 0;
  for (const auto& c : check::registry()) {
    if (argc > 1 && std::string(c.name).find(argv[1]) == std::string::npos) continue;
    ++run;
    try {
      c.fn();
    } catch (const std::exception& e) {
      ++failed;
      std::printf("FAIL %s: %s\n", c.name, e.what());
    }
  }
  std::printf("%d tests, %d failed\n", run, failed);
  return failed ? 1 : 0;
}
