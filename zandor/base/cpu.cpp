/*
 * Answers which vector width may run by combining processor checks, made once, with two switches
 * that can change between calls.
 */
#include "cpu.hpp"

#include <atomic>

namespace vornix::simd {

namespace {
// Relaxed order suffices for these flags: they publish no other data.
std::atomic<bool> g_vectors{true};
std::atomic<bool> g_avx512{true};
}

void use_vectors(bool on) { g_vectors.store(on, std::memory_order_relaxed); }
void use_avx512(bool on) { g_avx512.store(on, std::memory_order_relaxed); }

#if defined(__x86_64__) && defined(__GNUC__)
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && g_vectors.load(std::memory_order_relaxed);
}
bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("fma");
  // has_avx2() brings in g_vectors, so use_vectors(false) turns AVX-512 off too.
  return yes && g_avx512.load(std::memory_order_relaxed) && has_avx2();
}
#else
bool has_avx2() { return false; }
bool has_avx512() { return false; }
#endif

}  // namespace vornix::simd
