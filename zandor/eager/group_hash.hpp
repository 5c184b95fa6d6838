// The hashes of group keys: texts, rows of key images, and the mixing step
// that spreads images over a table.  Seeds are fixed, so equal keys hash
// alike in every run and every process.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vornix::group::hash {

inline constexpr uint64_t kSeed[4] = {0x243f6a8885a308d3ULL, 0x13198a2e03707345ULL, 0xa4093822299f31d0ULL,
                                      0x082efa98ec4e6c89ULL};

// The mask every hash is cut to: all ones except while a test forces collisions.
extern std::atomic<uint64_t> g_mask;
inline uint64_t mask() { return g_mask.load(std::memory_order_relaxed); }

// A bijective mixer: neighbouring values (timestamps a second apart, small
// integers) land far apart in every bit.
inline uint64_t fmix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

inline uint64_t mum(uint64_t a, uint64_t b) {
  const __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t read64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t read32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A 64-bit hash of bytes: 16 bytes per multiply-fold step, the tail read as
// two overlapping words, the length folded in at the end.
inline uint64_t bytes(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  uint64_t seed = kSeed[0] ^ mum(kSeed[1], kSeed[2] ^ n);
  uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 4) {
      const size_t q = (n >> 3) << 2;
      a = (read32(p) << 32) | read32(p + q);
      b = (read32(p + n - 4) << 32) | read32(p + n - 4 - q);
    } else if (n > 0) {
      a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[n >> 1]) << 8) | p[n - 1];
    }
  } else {
    size_t i = n;
    while (i > 16) {
      seed = mum(read64(p) ^ kSeed[1], read64(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    a = read64(p + i - 16);
    b = read64(p + i - 8);
  }
  return mum(kSeed[3] ^ n, mum(a ^ kSeed[1], b ^ seed));
}

// The hash of a row of key images: start, one step per column in order, finish.
inline uint64_t row_start(size_t ncols) { return kSeed[2] ^ (ncols * kSeed[3]); }
inline uint64_t row_step(uint64_t h, uint64_t image) { return fmix64(h ^ image) + kSeed[1]; }
inline uint64_t row_finish(uint64_t h, uint64_t m) { return fmix64(h) & m; }
// A row of one column: one multiply, with the high bits folded in before and
// after it, so that images differing only in high bits (timestamps) or only
// in low bits both spread over the table and over the tag (the high half).
inline uint64_t one(uint64_t image, uint64_t m) {
  uint64_t x = image ^ kSeed[2];
  x ^= x >> 32;
  x *= 0x9e3779b97f4a7c15ULL;
  x ^= x >> 29;
  return x & m;
}

}  // namespace vornix::group::hash
