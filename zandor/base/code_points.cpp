#include "code_points.hpp"

#include <immintrin.h>

#include <cstring>

#include "cpu.hpp"

namespace vornix::code_points {

namespace {

// Texts this wide and narrower are narrowed through a buffer on the stack;
// wider ones code point by code point.
constexpr size_t kStackWidth = 256;

// One text of any code points, appended as UTF-8 to an empty `t`.
bool utf8_text(const uint32_t* cp, size_t len, std::string& t) {
  t.reserve(len * 4);
  for (size_t j = 0; j < len; ++j) {
    const uint32_t c = cp[j];
    if (c < 0x80) {
      t.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      t.push_back(static_cast<char>(0xC0 | (c >> 6)));
      t.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c < 0xE000) return false;
      t.push_back(static_cast<char>(0xE0 | (c >> 12)));
      t.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      t.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x110000) {
      t.push_back(static_cast<char>(0xF0 | (c >> 18)));
      t.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      t.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      t.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      return false;
    }
  }
  return true;
}

// A text's length without its trailing NULs.
inline size_t trimmed_len(const uint32_t* cp, size_t width) {
  size_t len = width;
  while (len > 0 && cp[len - 1] == 0) --len;
  return len;
}

// A text whose code points are all below 0x80 is its code points as bytes
// (narrowed sixteen at a time into `bytes`, which holds the width rounded up
// to sixteen); the others take the general form.
template <class Narrow>
bool texts_with(const uint32_t* cells, size_t width, size_t n, std::string* out, Narrow narrow) {
  alignas(64) char bytes[kStackWidth + 16];
  for (size_t i = 0; i < n; ++i) {
    const uint32_t* cp = cells + i * width;
    size_t len;
    if (narrow(cp, width, bytes, len)) {
      out[i].assign(bytes, len);
    } else if (!utf8_text(cp, len, out[i])) {
      return false;
    }
  }
  return true;
}

// The portable narrowing: whole sixteens by plain loops the compiler turns
// into packs, the rest one by one.  True when every code point is ASCII;
// `len` is the length without trailing NULs either way.
struct NarrowPlain {
  bool operator()(const uint32_t* cp, size_t width, char* bytes, size_t& len) const {
    uint32_t any = 0;
    size_t j = 0;
    for (; j + 16 <= width; j += 16) {
      for (size_t k = 0; k < 16; ++k) {
        any |= cp[j + k];
        bytes[j + k] = static_cast<char>(cp[j + k]);
      }
    }
    for (; j < width; ++j) {
      any |= cp[j];
      bytes[j] = static_cast<char>(cp[j]);
    }
    len = trimmed_len(cp, width);
    return any < 0x80;
  }
};

bool texts_plain(const uint32_t* cells, size_t width, size_t n, std::string* out) {
  return texts_with(cells, width, n, out, NarrowPlain{});
}

[[gnu::target("avx2"), gnu::flatten]] bool texts_avx2(const uint32_t* cells, size_t width, size_t n,
                                                      std::string* out) {
  return texts_with(cells, width, n, out, NarrowPlain{});
}

// Sixteen code points a load (reading on into the next text, but for a load
// that would run past the array, which is masked), their high bits and NULs
// found by compares masked to the text's width into mask registers, and the
// bytes by one narrowing move.
struct NarrowAvx512 {
  const uint32_t* cells;
  size_t total;  // code points in the array
  [[gnu::target(VX_AVX512)]] bool operator()(const uint32_t* cp, size_t width, char* bytes, size_t& len) const {
    const __m512i ascii_top = _mm512_set1_epi32(0x7F);
    uint32_t wide = 0;
    size_t end = 0;
    for (size_t j = 0; j < width; j += 16) {
      const __mmask16 in = width - j >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (width - j)) - 1);
      // (masked loads that straddle two lines are slow)
      const __m512i v = static_cast<size_t>(cp - cells) + j + 16 <= total ? _mm512_loadu_si512(cp + j)
                                                                          : _mm512_maskz_loadu_epi32(in, cp + j);
      wide |= _mm512_mask_cmpgt_epu32_mask(in, v, ascii_top);
      const uint32_t set = _mm512_mask_test_epi32_mask(in, v, v);
      if (set) end = j + 32 - static_cast<size_t>(__builtin_clz(set));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + j), _mm512_cvtepi32_epi8(v));
    }
    len = end;
    return wide == 0;
  }
};

[[gnu::target(VX_AVX512), gnu::flatten]] bool texts_avx512(const uint32_t* cells, size_t width, size_t n,
                                                          std::string* out) {
  return texts_with(cells, width, n, out, NarrowAvx512{cells, n * width});
}

}  // namespace

bool to_utf8(const uint32_t* cells, size_t width, size_t n, std::string* out) {
  if (width > kStackWidth) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t* cp = cells + i * width;
      const size_t len = trimmed_len(cp, width);
      uint32_t any = 0;
      for (size_t j = 0; j < len; ++j) any |= cp[j];
      if (any >= 0x80) {
        if (!utf8_text(cp, len, out[i])) return false;
        continue;
      }
      out[i].resize(len);
      for (size_t j = 0; j < len; ++j) out[i][j] = static_cast<char>(cp[j]);
    }
    return true;
  }
  if (simd::has_avx512()) return texts_avx512(cells, width, n, out);
  if (simd::has_avx2()) return texts_avx2(cells, width, n, out);
  return texts_plain(cells, width, n, out);
}

}  // namespace vornix::code_points
