#include "cpu.hpp"

#include <atomic>

namespace vornix::simd {

namespace {
std::atomic<bool> g_vectors{true};
}

void use_vectors(bool on) { g_vectors.store(on, std::memory_order_relaxed); }

#if defined(__x86_64__) && defined(__GNUC__)
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && g_vectors.load(std::memory_order_relaxed);
}
#else
bool has_avx2() { return false; }
#endif

}  // namespace vornix::simd
