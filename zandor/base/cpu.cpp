#include "cpu.hpp"

namespace vornix::simd {

#if defined(__x86_64__) && defined(__GNUC__)
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#else
bool has_avx2() { return false; }
#endif

}  // namespace vornix::simd
