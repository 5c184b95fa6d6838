// ts_min, ts_max, ts_argmin, ts_argmax, ts_minmaxnorm and ts_rank along an
// axis: the order-statistic kernels over stretches of keys (see
// rolling_order.hpp) and their entries.
#include "rolling_order.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "rolling.hpp"
#include "zandor/base/interrupt_pace.hpp"
#include "zandor/base/lane_plan.hpp"

namespace vornix {

namespace rolling {

namespace {

// The buffers a thread keeps from one unit of work to the next (fresh large
// allocations cost page faults and zeroing), behind a pointer, so the
// module's block of thread-locals holds 8 bytes for them instead of 264
Buffers& thread_buffers() {
  static thread_local std::unique_ptr<Buffers> kept;
  if (!kept) [[unlikely]]
    kept = std::make_unique<Buffers>();
  return *kept;
}

// A thread lets go of its buffers when they grew past 64 MiB.
struct TrimOnExit {
  Buffers& b;
  ~TrimOnExit() { b.trim(); }
};

// Lanes up to this long, alone in the call, are read into keys on the stack.
inline constexpr size_t kShortLane = 1024;

}  // namespace

// The driver (see rolling_order.hpp).
NdArray<double> order_axis(const KeySource& in, int32_t axis, bool par, size_t window, size_t min_periods,
                           const OrderKernel& kernel) {
  const Shape& shape = *in.shape;
  const Strides& strides = *in.strides;
  const size_t nd = shape.size();
  const bool row = NdView<const char>(in.ptr, shape, strides).is_c_contiguous();
  NdArray<double> out = NdArray<double>::with_layout(shape, row ? c_strides(shape) : f_strides(shape), 0);
  if (nd > 0 && out.size() == 0) return out;
  const size_t a = norm_axis(axis, nd);
  const size_t n = shape[a];
  const NdView<double>& ov = out.view;
  const ptrdiff_t si = strides[a], so = ov.strides[a];
  const size_t w = std::min(window, n);
  if (w < min_periods || w == 0) {
    std::fill(out.data(), out.data() + out.size(), kNaN);
    return out;
  }
  // one short lane (a series) whose outputs one stretch holds: that block,
  // as the plan of units and stretches below would give it, read onto the
  // stack (the plan's set-up cost a call on 10 values a quarter of its time)
  if (out.size() == n && n <= kShortLane && n + w - 1 <= std::max(kernel.rows(w, 1), w + 1)) {
    // (padded: no kernel reads past its block, but a stray vector tail
    // stays inside the buffer)
    int64_t K[kShortLane + 8];
    uint8_t V[kShortLane + 8];
    Block blk{K, in.val == Validity::Bytes ? V : nullptr, n, 1, 0, 0, w, min_periods, in.val, in.kind, ov.ptr, so, 0};
    in.read(in.ptr, si, 0, n, 1, K, V, kernel.reversed, kernel.zeros_equal);
    Buffers& buf = thread_buffers();
    TrimOnExit release{buf};
    kernel.run(blk, kernel.arg, buf.scratch);
    return out;
  }
  if (out.size() < kLeastUnitElems) par = false;
  // lanes next to each other in memory, read a row at a time
  const LanePlan pl = plan_lanes(shape, a, {&strides, &ov.strides});
  const size_t g = pl.side, m = pl.m;
  const size_t G = pl.rows() ? std::max<size_t>(1, std::min(m, kernel.lanes(w))) : 1;
  const size_t blocks = (m + G - 1) / G;
  const size_t others = pl.rows() ? pl.others : pl.lanes;
  const size_t rows = std::max(kernel.rows(w, G), w + 1);
  const size_t step = rows - (w - 1);  // outputs of a full stretch
  const size_t stretches = (n + step - 1) / step;
  const size_t units = others * blocks;
  const size_t chunks = along_chunks_of(units, stretches, n * G, par);

  const size_t every = pool::interrupt_mask(n / chunks * G);
  for_each_lane_index(units * chunks, par, [&](size_t u) {
    const size_t c = u % chunks, ub = u / chunks;
    const size_t j0 = (ub % blocks) * G, b = std::min(G, m - j0);
    const size_t rest = ub / blocks;
    // the lane (j0 along g) at this position of the other axes
    ptrdiff_t ioff = pl.offset(rest, strides), ooff = pl.offset(rest, ov.strides);
    if (g < nd) ioff += static_cast<ptrdiff_t>(j0) * strides[g], ooff += static_cast<ptrdiff_t>(j0) * ov.strides[g];
    const ptrdiff_t sj = g < nd ? strides[g] : 0, qj = g < nd ? ov.strides[g] : 0;
    Buffers& buf = thread_buffers();
    int64_t* K = Scratch::get(buf.keys, rows * b);
    uint8_t* V = in.val == Validity::Bytes ? Scratch::get(buf.valid, rows * b) : nullptr;
    Scratch& scratch = buf.scratch;
    TrimOnExit release{buf};
    const size_t p_begin = c * stretches / chunks * step, p_end = std::min(n, (c + 1) * stretches / chunks * step);
    // asks before a unit (paced by its work) and between its stretches; a
    // call of less work than one pace of asking does not (the evaluator
    // asks between operations)
    if (out.size() >= pool::kInterruptWork) pool::check_interrupt_every(u, every);
    for (size_t p0 = p_begin; p0 < p_end; p0 += step) {
      if (p0 != p_begin) pool::check_interrupt();
      const size_t p1 = std::min(p_end, p0 + step);
      const size_t look = std::min(p0, w - 1), lo = p0 - look;
      Block blk{K, V, p1 - lo, b, look, lo, w, min_periods, in.val, in.kind,
                ov.ptr + ooff + static_cast<ptrdiff_t>(p0) * so, so, qj};
      in.read(in.ptr + (ioff + static_cast<ptrdiff_t>(lo) * si) * static_cast<ptrdiff_t>(in.cell), si, sj, blk.R, b,
              blk.K, V, kernel.reversed, kernel.zeros_equal);
      kernel.run(blk, kernel.arg, scratch);
    }
  });
  return out;
}

ArrOk roll_order(const ArrOk& arr, const RollingArgs& r, const OrderKernel& kernel) {
  const KeySource src =
      dispatch<NumericTypes>(arr, [](const auto& a) { return key_source(a.first_cell(), a.shape(), a.strides()); });
  return ArrOk(order_axis(src, r.axis, r.par, r.window, r.min_periods, kernel));
}

namespace {

// ---------------------------------------------------------------- window minimum

// The smallest key of every window of rows [r0, R) of G lanes, and with Idx
// its row (the newest among equal keys), by van Herk and Gil-Werman's
// blocks: cut the rows into blocks of w; a window ending at row r of block
// [bs, bs + w) is the suffix [r - w + 1, bs) of the block before and the
// prefix [bs, r] of its own, so its minimum is the smaller of the suffix
// minimum and the prefix minimum.  Three comparisons per element whatever
// the window and the data (no rescans); the prefix and suffix scans of a
// block run in one loop (two independent chains), lanes side by side in the
// inner loops.  Scratch: S, SI (2 w x G: this block's suffixes and the last
// one's), P, PI (w x G).
template <bool Idx, bool One>
[[gnu::always_inline]] inline void window_min_body(const int64_t* K, size_t R, size_t Gr, size_t w, size_t r0,
                                                   int64_t* oK, uint32_t* oI, int64_t* S, uint32_t* SI, int64_t* P,
                                                   uint32_t* PI) {
  const size_t G = One ? 1 : Gr;
  int64_t* Sprev = S;
  int64_t* Scur = S + w * G;
  uint32_t* SIprev = SI;
  uint32_t* SIcur = Idx ? SI + w * G : SI;
  // the suffix minima of the full block [base, base + w) into Sc
  auto suffix_step = [&](size_t base, size_t i, int64_t* Sc, uint32_t* SIc) {
    const int64_t* k = K + (base + i) * G;
    int64_t* s = Sc + i * G;
    if (i == w - 1) {
      for (size_t j = 0; j < G; ++j) {
        s[j] = k[j];
        if constexpr (Idx) SIc[i * G + j] = static_cast<uint32_t>(base + i);
      }
      return;
    }
    const int64_t* s1 = s + G;
    for (size_t j = 0; j < G; ++j) {
      const bool t = k[j] < s1[j];  // strict: the later of equal keys stays
      s[j] = t ? k[j] : s1[j];
      if constexpr (Idx) SIc[i * G + j] = t ? static_cast<uint32_t>(base + i) : SIc[(i + 1) * G + j];
    }
  };
  auto prefix_step = [&](size_t base, size_t i) {
    const int64_t* k = K + (base + i) * G;
    int64_t* p = P + i * G;
    if (i == 0) {
      for (size_t j = 0; j < G; ++j) {
        p[j] = k[j];
        if constexpr (Idx) PI[j] = static_cast<uint32_t>(base);
      }
      return;
    }
    const int64_t* p0 = p - G;
    for (size_t j = 0; j < G; ++j) {
      const bool t = k[j] <= p0[j];  // the newer of equal keys
      p[j] = t ? k[j] : p0[j];
      if constexpr (Idx) PI[i * G + j] = t ? static_cast<uint32_t>(base + i) : PI[(i - 1) * G + j];
    }
  };
  size_t bs = r0 / w * w;
  if (bs >= w)
    for (size_t i = w; i-- > 0;) suffix_step(bs - w, i, Sprev, SIprev);
  for (; bs < R; bs += w) {
    const size_t len = std::min(w, R - bs);
    if (len == w) {
      for (size_t i = 0; i < w; ++i) {
        prefix_step(bs, i);
        suffix_step(bs, w - 1 - i, Scur, SIcur);
      }
    } else {
      for (size_t i = 0; i < len; ++i) prefix_step(bs, i);
    }
    // the windows ending in this block: the prefix, and the last block's
    // suffix from the window's start (none for the block's last row)
    const size_t first = std::max(bs, r0);
    const size_t whole = bs == 0 ? len : std::min(len, w - 1);  // rows that combine with a suffix
    for (size_t r = first; r < bs + len; ++r) {
      const size_t i = r - bs;
      int64_t* o = oK + (r - r0) * G;
      const int64_t* p = P + i * G;
      if (bs == 0 || i >= whole) {
        for (size_t j = 0; j < G; ++j) {
          o[j] = p[j];
          if constexpr (Idx) oI[(r - r0) * G + j] = PI[i * G + j];
        }
      } else {
        const size_t si = i + 1;  // row r + 1 - w of the last block
        const int64_t* sv = Sprev + si * G;
        for (size_t j = 0; j < G; ++j) {
          const bool t = p[j] <= sv[j];  // the prefix is newer
          o[j] = t ? p[j] : sv[j];
          if constexpr (Idx) oI[(r - r0) * G + j] = t ? PI[i * G + j] : SIprev[si * G + j];
        }
      }
    }
    std::swap(Sprev, Scur);
    if constexpr (Idx) std::swap(SIprev, SIcur);
  }
}

// The same for one lane, written out: the two scans of a block in one loop
// with their running values in registers, and the combination of prefix
// and suffix in a loop of its own (no dependence from one row to the next).
template <bool Idx>
[[gnu::always_inline]] inline void window_min_lane(const int64_t* K, size_t R, size_t w, size_t r0, int64_t* oK,
                                                   uint32_t* oI, int64_t* S, uint32_t* SI, int64_t* P, uint32_t* PI) {
  int64_t* Sprev = S;
  int64_t* Scur = S + w;
  uint32_t* SIprev = SI;
  uint32_t* SIcur = Idx ? SI + w : SI;
  auto suffix_only = [&](size_t base) {
    int64_t s = K[base + w - 1];
    uint32_t si = static_cast<uint32_t>(base + w - 1);
    Sprev[w - 1] = s;
    if constexpr (Idx) SIprev[w - 1] = si;
    for (size_t i = w - 1; i-- > 0;) {
      const int64_t k = K[base + i];
      if constexpr (Idx) si = k < s ? static_cast<uint32_t>(base + i) : si;
      s = k < s ? k : s;
      Sprev[i] = s;
      if constexpr (Idx) SIprev[i] = si;
    }
  };
  size_t bs = r0 / w * w;
  if (bs >= w) suffix_only(bs - w);
  for (; bs < R; bs += w) {
    const size_t len = std::min(w, R - bs);
    const int64_t* k = K + bs;
    int64_t p = k[0];
    uint32_t pi = static_cast<uint32_t>(bs);
    P[0] = p;
    if constexpr (Idx) PI[0] = pi;
    if (len == w) {
      int64_t s = k[w - 1];
      uint32_t si = static_cast<uint32_t>(bs + w - 1);
      Scur[w - 1] = s;
      if constexpr (Idx) SIcur[w - 1] = si;
      for (size_t i = 1; i < w; ++i) {
        const int64_t a = k[i], c = k[w - 1 - i];
        if constexpr (Idx) {
          pi = a <= p ? static_cast<uint32_t>(bs + i) : pi;
          si = c < s ? static_cast<uint32_t>(bs + w - 1 - i) : si;
        }
        p = a <= p ? a : p;  // the newer of equal keys
        s = c < s ? c : s;   // strict: the later of equal keys stays
        P[i] = p;
        Scur[w - 1 - i] = s;
        if constexpr (Idx) PI[i] = pi, SIcur[w - 1 - i] = si;
      }
    } else {
      for (size_t i = 1; i < len; ++i) {
        const int64_t a = k[i];
        if constexpr (Idx) pi = a <= p ? static_cast<uint32_t>(bs + i) : pi;
        p = a <= p ? a : p;
        P[i] = p;
        if constexpr (Idx) PI[i] = pi;
      }
    }
    const size_t i0 = r0 > bs ? r0 - bs : 0;
    int64_t* o = oK + (bs + i0 - r0);
    uint32_t* oi = Idx ? oI + (bs + i0 - r0) : nullptr;
    if (bs == 0) {
      for (size_t i = i0; i < len; ++i) {
        o[i - i0] = P[i];
        if constexpr (Idx) oi[i - i0] = PI[i];
      }
    } else {
      // rows bs + i, i < w - 1, take the last block's suffix from row i + 1
      const size_t mid = std::min(len, w - 1);
      for (size_t i = i0; i < mid; ++i) {
        const int64_t pv = P[i], sv = Sprev[i + 1];
        o[i - i0] = pv <= sv ? pv : sv;  // the prefix is newer
        if constexpr (Idx) oi[i - i0] = pv <= sv ? PI[i] : SIprev[i + 1];
      }
      if (len == w && i0 <= w - 1) {
        o[w - 1 - i0] = P[w - 1];
        if constexpr (Idx) oi[w - 1 - i0] = PI[w - 1];
      }
    }
    std::swap(Sprev, Scur);
    if constexpr (Idx) std::swap(SIprev, SIcur);
  }
}

// Windows of one lane up to this long take window_min_direct: blocks of a
// few rows cost more in their set-up than in their comparisons (with the
// rows as well, the blocks cost more: longer windows still gain).
template <bool Idx>
inline constexpr size_t kDirectMin = Idx ? 16 : 10;

// The same for a short window w: each window's own w - 1 comparisons, W
// windows at a time (their keys one load per row back, their minima in a
// register); an older key replaces only a larger one, so the newest of
// equal keys stays.  Windows cut at the lane start (rows before row 0) go
// one at a time.
template <bool Idx, int W>
[[gnu::always_inline]] inline void window_min_direct(const int64_t* K, size_t R, size_t w, size_t r0, int64_t* oK,
                                                     uint32_t* oI) {
  const size_t n = R - r0;
  auto one = [&](size_t i) {
    const size_t r = r0 + i, first = r + 1 >= w ? r + 1 - w : 0;
    int64_t m = K[r];
    size_t at = r;
    for (size_t u = r; u-- > first;) {
      const bool t = K[u] < m;
      m = t ? K[u] : m;
      if constexpr (Idx) at = t ? u : at;
    }
    oK[i] = m;
    if constexpr (Idx) oI[i] = static_cast<uint32_t>(at);
  };
  size_t i = 0;
  for (const size_t cut = std::min(n, w - 1 > r0 ? w - 1 - r0 : 0); i < cut; ++i) one(i);
  if constexpr (W > 1) {
    using P = vx::Pack<int64_t, W>;
    P step{};
    for (int j = 0; j < W; ++j) step[j] = j;
    for (; i + W <= n; i += W) {
      const int64_t* k = K + r0 + i;
      P m = vx::load<int64_t, W>(k);
      const P rows = step + static_cast<int64_t>(r0 + i);
      P at = rows;
      for (size_t d = 1; d < w; ++d) {
        const P v = vx::load<int64_t, W>(k - d);
        const auto t = v < m;
        m = t ? v : m;
        if constexpr (Idx) at = t ? rows - static_cast<int64_t>(d) : at;
      }
      vx::store<int64_t, W>(oK + i, m);
      if constexpr (Idx)
        for (int j = 0; j < W; ++j) oI[i + j] = static_cast<uint32_t>(at[j]);
    }
  }
  for (; i < n; ++i) one(i);
}

// Windows of neighbouring lanes up to this long take window_min_direct_rows
// (the blocks' set-up is shared by the lanes, so they win sooner than on
// one lane).
inline constexpr size_t kDirectMinRows = 3;

// The same for G lanes whose rows are read one at a time: each row's keys
// compared with those of the w - 1 rows before it, W lanes at a time with
// their minima in a register (an older key replaces only a larger one, so
// the newest of equal keys stays, as in window_min_direct).
template <bool Idx, int W>
[[gnu::always_inline]] inline void window_min_direct_rows(const int64_t* K, size_t R, size_t G, size_t w, size_t r0,
                                                          int64_t* oK, uint32_t* oI) {
  for (size_t r = r0; r < R; ++r) {
    const size_t first = r + 1 >= w ? r + 1 - w : 0;
    int64_t* o = oK + (r - r0) * G;
    uint32_t* oi = Idx ? oI + (r - r0) * G : nullptr;
    const int64_t* k = K + r * G;
    size_t j = 0;
    auto lanes = [&]<int V>(size_t j) __attribute__((always_inline)) {
      using Q = vx::Pack<int64_t, V>;
      Q m = vx::load<int64_t, V>(k + j);
      Q at = vx::splat<int64_t, V>(static_cast<int64_t>(r));
      for (size_t u = r; u-- > first;) {
        const Q v = vx::load<int64_t, V>(K + u * G + j);
        const auto t = v < m;
        m = vx::select(t, v, m);
        if constexpr (Idx) at = vx::select(t, vx::splat<int64_t, V>(static_cast<int64_t>(u)), at);
      }
      vx::store<int64_t, V>(o + j, m);
      if constexpr (Idx) {
        // (rows fit 32 bits: the low halves are the rows)
        const auto at32 = vx::convert<int32_t, V>(at);
        std::memcpy(oi + j, &at32, sizeof at32);
      }
    };
    if constexpr (W > 1)
      for (; j + W <= G; j += W) lanes.template operator()<W>(j);
    for (; j < G; ++j) lanes.template operator()<1>(j);
  }
}

template <bool Idx>
void window_min_one(const int64_t* K, size_t R, size_t w, size_t r0, int64_t* oK, uint32_t* oI, int64_t* S,
                    uint32_t* SI, int64_t* P, uint32_t* PI) {
  if (w <= kDirectMin<Idx>) return window_min_direct<Idx, 1>(K, R, w, r0, oK, oI);
  window_min_lane<Idx>(K, R, w, r0, oK, oI, S, SI, P, PI);
}
template <bool Idx>
void window_min_lanes(const int64_t* K, size_t R, size_t G, size_t w, size_t r0, int64_t* oK, uint32_t* oI,
                      int64_t* S, uint32_t* SI, int64_t* P, uint32_t* PI) {
  if (w <= kDirectMinRows) return window_min_direct_rows<Idx, 1>(K, R, G, w, r0, oK, oI);
  window_min_body<Idx, false>(K, R, G, w, r0, oK, oI, S, SI, P, PI);
}
#if defined(__x86_64__) && defined(__GNUC__)
// (64-bit comparisons of whole vectors need AVX2)
template <bool Idx>
[[gnu::target("avx2")]] void window_min_one_avx2(const int64_t* K, size_t R, size_t w, size_t r0, int64_t* oK,
                                                 uint32_t* oI, int64_t* S, uint32_t* SI, int64_t* P, uint32_t* PI) {
  if (w <= kDirectMin<Idx>) return window_min_direct<Idx, 4>(K, R, w, r0, oK, oI);
  window_min_lane<Idx>(K, R, w, r0, oK, oI, S, SI, P, PI);
}
template <bool Idx>
[[gnu::target("avx2")]] void window_min_lanes_avx2(const int64_t* K, size_t R, size_t G, size_t w, size_t r0,
                                                   int64_t* oK, uint32_t* oI, int64_t* S, uint32_t* SI, int64_t* P,
                                                   uint32_t* PI) {
  if (w <= kDirectMinRows) return window_min_direct_rows<Idx, 4>(K, R, G, w, r0, oK, oI);
  window_min_body<Idx, false>(K, R, G, w, r0, oK, oI, S, SI, P, PI);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// Windows of one lane up to this long take window_min_direct_avx512: the
// block scans of window_min_lane_avx512 cost more (at 1e4 keys, 13 direct
// 10.7 us, by blocks 12.4; 16 direct 13.5, by blocks 11.5).
inline constexpr size_t kDirectMinAvx512 = 14;
// window_min_direct without positions, with AVX-512: eight windows a turn,
// a load and a minimum a key back (equal keys are equal values).
[[gnu::target(VX_AVX512)]] void window_min_direct_avx512(const int64_t* K, size_t R, size_t w, size_t r0,
                                                         int64_t* oK) {
  const size_t n = R - r0;
  size_t i = 0;
  for (const size_t cut = std::min(n, w - 1 > r0 ? w - 1 - r0 : 0); i < cut; ++i) {
    const size_t r = r0 + i, first = r + 1 >= w ? r + 1 - w : 0;
    int64_t m = K[r];
    for (size_t u = first; u < r; ++u) m = std::min(m, K[u]);
    oK[i] = m;
  }
  for (; i < n; i += 8) {
    // (rows r0 + i - w + 1 on are inside the lane; the last eight masked)
    const __mmask8 in = i + 8 <= n ? __mmask8(0xFF) : __mmask8((1u << (n - i)) - 1);
    const int64_t* k = K + r0 + i;
    __m512i m = _mm512_maskz_loadu_epi64(in, k);
    for (size_t d = 1; d < w; ++d) m = _mm512_min_epi64(m, _mm512_maskz_loadu_epi64(in, k - d));
    _mm512_mask_storeu_epi64(oK + i, in, m);
  }
}
// window_min_lane without positions, with AVX-512: equal keys are equal
// values, so the two scans of a block are plain running minima, eight keys
// a turn by three shifted minima and the minimum of the eights before (the
// chain from one eight to the next a broadcast and a minimum, not eight
// dependent comparisons: they set the pace of the scalar scans).
[[gnu::target(VX_AVX512)]] void window_min_lane_avx512(const int64_t* K, size_t R, size_t w, size_t r0, int64_t* oK,
                                                       int64_t* S, int64_t* P) {
  const __m512i top = _mm512_set1_epi64(INT64_MAX);
  auto upto = [](size_t i, size_t len) __attribute__((target(VX_AVX512), always_inline)) {
    return i + 8 <= len ? __mmask8(0xFF) : __mmask8((1u << (len - i)) - 1);
  };
  // out[i] = min k[0 .. i], i < len
  auto prefix = [&](const int64_t* k, size_t len, int64_t* out) __attribute__((target(VX_AVX512), always_inline)) {
    const __m512i newest = _mm512_set1_epi64(7);
    __m512i before = top;
    for (size_t i = 0; i < len; i += 8) {
      const __mmask8 in = upto(i, len);
      __m512i x = _mm512_mask_loadu_epi64(top, in, k + i);
      x = _mm512_min_epi64(x, _mm512_alignr_epi64(x, top, 7));
      x = _mm512_min_epi64(x, _mm512_alignr_epi64(x, top, 6));
      x = _mm512_min_epi64(x, _mm512_alignr_epi64(x, top, 4));
      x = _mm512_min_epi64(x, before);
      _mm512_mask_storeu_epi64(out + i, in, x);
      before = _mm512_permutexvar_epi64(newest, x);
    }
  };
  // out[i] = min k[i .. len)
  auto suffix = [&](const int64_t* k, size_t len, int64_t* out) __attribute__((target(VX_AVX512), always_inline)) {
    __m512i after = top;
    for (size_t e = len; e > 0;) {
      const size_t b = e >= 8 ? e - 8 : 0;
      const __mmask8 in = __mmask8((1u << (e - b)) - 1);
      __m512i x = _mm512_mask_loadu_epi64(top, in, k + b);
      x = _mm512_min_epi64(x, _mm512_alignr_epi64(top, x, 1));
      x = _mm512_min_epi64(x, _mm512_alignr_epi64(top, x, 2));
      x = _mm512_min_epi64(x, _mm512_alignr_epi64(top, x, 4));
      x = _mm512_min_epi64(x, after);
      _mm512_mask_storeu_epi64(out + b, in, x);
      after = _mm512_permutexvar_epi64(_mm512_setzero_si512(), x);
      e = b;
    }
  };
  int64_t* Sprev = S;
  int64_t* Scur = S + w;
  size_t bs = r0 / w * w;
  if (bs >= w) suffix(K + bs - w, w, Sprev);
  for (; bs < R; bs += w) {
    const size_t len = std::min(w, R - bs);
    prefix(K + bs, len, P);
    // (the suffix of a last block serves no block after it)
    if (len == w && bs + w < R) suffix(K + bs, w, Scur);
    const size_t i0 = r0 > bs ? r0 - bs : 0;
    int64_t* o = oK + (bs + i0 - r0);
    if (bs == 0) {
      for (size_t i = i0; i < len; i += 8) {
        const __mmask8 in = upto(i, len);
        _mm512_mask_storeu_epi64(o + (i - i0), in, _mm512_maskz_loadu_epi64(in, P + i));
      }
    } else {
      // rows bs + i, i < w - 1, take the last block's suffix from row i + 1
      const size_t mid = std::min(len, w - 1);
      for (size_t i = i0; i < mid; i += 8) {
        const __mmask8 in = upto(i, mid);
        const __m512i m = _mm512_min_epi64(_mm512_maskz_loadu_epi64(in, P + i), _mm512_maskz_loadu_epi64(in, Sprev + i + 1));
        _mm512_mask_storeu_epi64(o + (i - i0), in, m);
      }
      if (len == w && i0 <= w - 1) o[w - 1 - i0] = P[w - 1];
    }
    std::swap(Sprev, Scur);
  }
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// window_min_lane_avx512 for processors without AVX-512: the same scans in
// fours, two shifted minima and the one of the fours before (a 64-bit
// minimum is a comparison and a blend), where the scalar scans' chains of
// dependent comparisons set their pace.  The chain from four to four is a
// minimum alone, and a whole block's two scans go side by side: one scan
// after the other, its chain through a permute, took 1.1 of the scalar
// scans' time at a window of 250.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i min_epi64_avx2(__m256i a, __m256i b) {
  return _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi64(a, b));
}
[[gnu::target("avx2")]] void window_min_lane_avx2(const int64_t* K, size_t R, size_t w, size_t r0, int64_t* oK,
                                                  int64_t* S, int64_t* P) {
  const __m256i top = _mm256_set1_epi64x(INT64_MAX);
  // four keys from k + i, those from len on INT64_MAX; and their store
  auto load = [&](const int64_t* k, size_t i, size_t len) __attribute__((target("avx2"), always_inline)) {
    if (i + 4 <= len) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k + i));
    alignas(32) int64_t v[4] = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
    for (size_t j = 0; i + j < len; ++j) v[j] = k[i + j];
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
  };
  auto store = [](int64_t* out, size_t i, size_t len, __m256i x) __attribute__((target("avx2"), always_inline)) {
    if (i + 4 <= len) return _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), x);
    alignas(32) int64_t v[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(v), x);
    for (size_t j = 0; i + j < len; ++j) out[i + j] = v[j];
  };
  // the running minima of four keys from the first (up) or the last; the
  // chain from one four to the next is then one minimum with the fours
  // before (`carry`, moved on by the newest of these four); a slot shifted
  // in from beyond the four repeats one already taken (a minimum with
  // itself), so the shifts blend in no top key
  auto up = [&](__m256i x) __attribute__((target("avx2"), always_inline)) {
    x = min_epi64_avx2(x, _mm256_permute4x64_epi64(x, _MM_SHUFFLE(2, 1, 0, 0)));
    return min_epi64_avx2(x, _mm256_permute4x64_epi64(x, _MM_SHUFFLE(1, 0, 0, 0)));
  };
  auto down = [&](__m256i x) __attribute__((target("avx2"), always_inline)) {
    x = min_epi64_avx2(x, _mm256_permute4x64_epi64(x, _MM_SHUFFLE(3, 3, 2, 1)));
    return min_epi64_avx2(x, _mm256_permute4x64_epi64(x, _MM_SHUFFLE(3, 3, 3, 2)));
  };
  // out[i] = min k[0 .. i], i < len
  auto prefix_four = [&](const int64_t* k, size_t i, size_t len, int64_t* out, __m256i& carry)
                         __attribute__((target("avx2"), always_inline)) {
    const __m256i x = up(load(k, i, len));
    store(out, i, len, min_epi64_avx2(x, carry));
    carry = min_epi64_avx2(carry, _mm256_permute4x64_epi64(x, _MM_SHUFFLE(3, 3, 3, 3)));
  };
  // out[i] = min k[i .. len), the four ending at e
  auto suffix_four = [&](const int64_t* k, size_t e, int64_t* out, __m256i& carry)
                         __attribute__((target("avx2"), always_inline)) {
    const size_t b = e >= 4 ? e - 4 : 0;
    const __m256i x = down(load(k + b, 0, e - b));
    store(out + b, 0, e - b, min_epi64_avx2(x, carry));
    carry = min_epi64_avx2(carry, _mm256_permute4x64_epi64(x, _MM_SHUFFLE(0, 0, 0, 0)));
  };
  int64_t* Sprev = S;
  int64_t* Scur = S + w;
  size_t bs = r0 / w * w;
  if (bs >= w) {
    __m256i after = top;
    for (size_t e = w; e > 0; e = e >= 4 ? e - 4 : 0) suffix_four(K + bs - w, e, Sprev, after);
  }
  for (; bs < R; bs += w) {
    const size_t len = std::min(w, R - bs);
    const int64_t* k = K + bs;
    __m256i before = top, after = top;
    // (the suffix of a last block serves no block after it)
    if (len == w && bs + w < R) {
      // (the two scans side by side: two chains in flight)
      for (size_t i = 0, e = w; i < w; i += 4, e = e >= 4 ? e - 4 : 0) {
        prefix_four(k, i, w, P, before);
        suffix_four(k, e, Scur, after);
      }
    } else {
      for (size_t i = 0; i < len; i += 4) prefix_four(k, i, len, P, before);
    }
    const size_t i0 = r0 > bs ? r0 - bs : 0;
    int64_t* o = oK + (bs + i0 - r0);
    if (bs == 0) {
      std::copy(P + i0, P + len, o);
    } else {
      // rows bs + i, i < w - 1, take the last block's suffix from row i + 1
      const size_t mid = std::min(len, w - 1);
      size_t i = i0;
      for (; i + 4 <= mid; i += 4)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + (i - i0)),
                            min_epi64_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(P + i)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Sprev + i + 1))));
      for (; i < mid; ++i) o[i - i0] = std::min(P[i], Sprev[i + 1]);
      if (len == w && i0 <= w - 1) o[w - 1 - i0] = P[w - 1];
    }
    std::swap(Sprev, Scur);
  }
}
// The walk over blocks of window_argmin_lane_avx2 and _avx512 (callers
// flatten it: their scans, passed in, need the callers' targets): the
// windows ending in each block straight from its prefix scan (`prefix(bs,
// len, keys, rows, Sp, SIp, Sc, SIc)`: rows bs + i, i < w - 1, join the
// last block's suffix Sp, SIp from row i + 1, none before the first block),
// and its suffix minima (a full block with a block after it) into Sc, SIc,
// the half of S, SI the next block reads (null: none), by `prefix` side by
// side with its own scan where it returns true (four keys a turn: w = 250
// of 1e3 values 1.08 -> 1.00 of bottleneck's time), else by `suffix` after
// it.  (Prefixes stored and joined in a pass of their own cost
// ts_argmin(250) of 1e3 values a twentieth more.)
template <class Prefix, class Suffix>
inline void argmin_blocks(size_t R, size_t w, size_t r0, int64_t* oK, uint32_t* oI, int64_t* S, uint32_t* SI,
                          int64_t* P, uint32_t* PI, Prefix prefix, Suffix suffix) {
  int64_t* Sprev = S;
  int64_t* Scur = S + w;
  uint32_t* SIprev = SI;
  uint32_t* SIcur = SI + w;
  size_t bs = r0 / w * w;
  if (bs >= w) suffix(bs - w, Sprev, SIprev);
  for (; bs < R; bs += w) {
    const size_t len = std::min(w, R - bs);
    const int64_t* Sp = bs == 0 ? nullptr : Sprev;
    // (the suffix of a last block serves no block after it)
    int64_t* Sc = len == w && bs + w < R ? Scur : nullptr;
    bool both;
    if (bs >= r0) {
      both = prefix(bs, len, oK + (bs - r0), oI + (bs - r0), Sp, SIprev, Sc, SIcur);
    } else {
      // (a block that starts before the outputs: its windows from row r0)
      const size_t i0 = r0 - bs;
      both = prefix(bs, len, P, PI, Sp, SIprev, Sc, SIcur);
      std::copy(P + i0, P + len, oK);
      std::copy(PI + i0, PI + len, oI);
    }
    if (Sc && !both) suffix(bs, Sc, SIcur);
    std::swap(Sprev, Scur);
    std::swap(SIprev, SIcur);
  }
}

// The same scans with the rows of the minima (ts_argmin, ts_argmax): each
// slot a key and its row, the rows as 64-bit slots in registers and 32-bit
// ones in memory.  Every step joins an older pair with a newer one and keeps
// the newer of equal keys, as window_min_lane does (its prefix takes a <= p,
// its suffix keeps the later row of equal keys, the combination prefers the
// prefix), so the rows are that walk's.  (The scalar scans' six stores and
// two chains a row took ts_argmin(20) of 1e3 values to 1.3 times
// bottleneck's time, ts_min(20) 0.8.)
[[gnu::target("avx2"), gnu::flatten]] void window_argmin_lane_avx2(const int64_t* K, size_t R, size_t w, size_t r0, int64_t* oK,
                                                     uint32_t* oI, int64_t* S, uint32_t* SI, int64_t* P,
                                                     uint32_t* PI) {
  const __m256i top = _mm256_set1_epi64x(INT64_MAX);
  const __m256i step = _mm256_setr_epi64x(0, 1, 2, 3);
  const __m256i low32 = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  struct Pair {
    __m256i k, r;
  };
  // the older pair a and the newer b: b where its key is not larger
  auto join = [](Pair a, Pair b) __attribute__((target("avx2"), always_inline)) {
    // (blends of doubles by the sign of each slot: GCC rebuilt the byte
    // blend's mask with a comparison of bytes)
    const __m256d older = _mm256_castsi256_pd(_mm256_cmpgt_epi64(b.k, a.k));
    auto pick = [&](__m256i x, __m256i y) __attribute__((target("avx2"), always_inline)) {
      return _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(x), _mm256_castsi256_pd(y), older));
    };
    return Pair{pick(b.k, a.k), pick(b.r, a.r)};
  };
  auto perm = [](Pair x, auto sel) __attribute__((target("avx2"), always_inline)) {
    constexpr int c = decltype(sel)::value;
    return Pair{_mm256_permute4x64_epi64(x.k, c), _mm256_permute4x64_epi64(x.r, c)};
  };
  using Lo = std::integral_constant<int, _MM_SHUFFLE(2, 1, 0, 0)>;
  using Lo2 = std::integral_constant<int, _MM_SHUFFLE(1, 0, 0, 0)>;
  using Hi = std::integral_constant<int, _MM_SHUFFLE(3, 3, 2, 1)>;
  using Hi2 = std::integral_constant<int, _MM_SHUFFLE(3, 3, 3, 2)>;
  using Last = std::integral_constant<int, _MM_SHUFFLE(3, 3, 3, 3)>;
  using First = std::integral_constant<int, _MM_SHUFFLE(0, 0, 0, 0)>;
  // four keys from row `at` (those from `end` on INT64_MAX, never taken by
  // an older slot) with their rows
  auto load = [&](size_t at, size_t end) __attribute__((target("avx2"), always_inline)) {
    const __m256i r = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<int64_t>(at)), step);
    if (at + 4 <= end) return Pair{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(K + at)), r};
    alignas(32) int64_t v[4] = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
    for (size_t j = 0; at + j < end; ++j) v[j] = K[at + j];
    return Pair{_mm256_load_si256(reinterpret_cast<const __m256i*>(v)), r};
  };
  // a four of x into k + i and rows + i
  // (whole fours only: a four through the stack cost w = 17 a tenth, a
  // masked store a block a twentieth)
  auto store = [&](int64_t* k, uint32_t* rows, size_t i, Pair x) __attribute__((target("avx2"), always_inline)) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(k + i), x.k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows + i), _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(x.r, low32)));
  };
  auto rows_at = [](const uint32_t* rows, size_t i) __attribute__((target("avx2"), always_inline)) {
    return _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + i)));
  };
  // the prefix minima of the block at bs over [i, i + 4), i < len (a slot
  // takes only the slots before it), joined where i < mid with the last
  // block's suffix from row i + 1 (Sp, SIp; slots from mid on keep the
  // prefix); carry: the minimum of the rows before (its key INT64_MAX before
  // the first)
  auto prefix_four = [&](size_t bs, size_t i, size_t len, int64_t* keys, uint32_t* rows, const int64_t* Sp,
                         const uint32_t* SIp, size_t mid, Pair& carry) __attribute__((target("avx2"), always_inline)) {
    // (the keys past the block, read where the lane has them, reach only
    // slots that are not stored: a four built on the stack waited on its
    // stores, a block at a time)
    Pair x = load(bs + i, R);
    x = join(perm(x, Lo{}), x);
    x = join(perm(x, Lo2{}), x);
    Pair y = join(carry, x);
    carry = perm(y, Last{});
    if (Sp && i < mid) {
      // (Sp and SIp hold w slots and w more after them: a four read past
      // mid stays in the buffers, its slots from mid on made INT64_MAX)
      Pair suf{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(Sp + i + 1)), rows_at(SIp, i + 1)};
      if (i + 4 > mid) {
        const __m256i cut = _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<int64_t>(mid - i)), step);
        suf.k = _mm256_blendv_epi8(top, suf.k, cut);
      }
      y = join(suf, y);
    }
    // (whole fours: the slots past len are outputs of the next block, which
    // it writes after, or the 4 slots of padding block_min gives the
    // outputs and P, PI; a masked store a block cost w = 17 a twentieth)
    store(keys, rows, i, y);
  };
  // the suffix minima of the full block at bs over the four ending at e
  // (from row bs + e - 4: a first four cut short reads rows of the block
  // that the suffix holds already); carry: the minimum of the rows from e on
  // (carry: the four stored before, whose first slot is the minimum of the
  // rows from e on; a cut four takes its slots from e on, rows e .. 3, from
  // it, moved down by e, and is stored whole: a masked store a block cost
  // w = 17 a twentieth)
  auto suffix_four = [&](size_t bs, size_t e, uint32_t* rows, int64_t* keys, Pair& carry, bool last)
                         __attribute__((target("avx2"), always_inline)) {
    const size_t b = e >= 4 ? e - 4 : 0;
    Pair x = load(bs + b, bs + b + 4);
    x = join(x, perm(x, Hi{}));
    x = join(x, perm(x, Hi2{}));
    Pair out = last ? x : join(x, perm(carry, First{}));
    if (e - b < 4) {
      const int c = static_cast<int>(e);
      auto from = [&](int j) { return j >= c ? 2 * (j - c) : 0; };
      const __m256i idx = _mm256_setr_epi32(from(0), from(0) + 1, from(1), from(1) + 1, from(2), from(2) + 1,
                                            from(3), from(3) + 1);
      const __m256i mine = _mm256_cmpgt_epi64(_mm256_set1_epi64x(c), step);
      out.k = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(carry.k, idx), out.k, mine);
      out.r = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(carry.r, idx), out.r, mine);
    }
    store(keys + b, rows + b, 0, out);
    carry = out;
  };
  auto suffix = [&](size_t bs, int64_t* keys, uint32_t* rows) __attribute__((target("avx2"), always_inline)) {
    Pair after{top, top};
    suffix_four(bs, w, rows, keys, after, true);
    for (size_t e = w - 4; e > 0; e = e >= 4 ? e - 4 : 0) suffix_four(bs, e, rows, keys, after, false);
  };
  auto prefix = [&](size_t bs, size_t len, int64_t* keys, uint32_t* rows, const int64_t* Sp, const uint32_t* SIp,
                    int64_t* Sc, uint32_t* SIc) __attribute__((target("avx2"))) {
    Pair before{top, top};
    const size_t mid = std::min(len, w - 1);
    if (!Sc) {
      for (size_t i = 0; i < len; i += 4) prefix_four(bs, i, len, keys, rows, Sp, SIp, mid, before);
      return false;
    }
    // (a full block's two scans side by side, four by four from either end:
    // two chains in flight)
    Pair after{top, top};
    for (size_t i = 0; i < w; i += 4) {
      prefix_four(bs, i, w, keys, rows, Sp, SIp, mid, before);
      suffix_four(bs, w - i, SIc, Sc, after, i == 0);
    }
    return true;
  };
  argmin_blocks(R, w, r0, oK, oI, S, SI, P, PI, prefix,
                [&](size_t bs, int64_t* keys, uint32_t* rows) __attribute__((target("avx2"))) { suffix(bs, keys, rows); });
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// window_argmin_lane_avx2 with AVX-512: eight keys a turn, their rows as
// 32-bit slots of a half register picked by the keys' comparison mask (no
// widening or narrowing of rows), masked loads and stores at the ends.  A
// shift within an eight repeats a slot of the same eight at its edge (a
// join with itself), as the four-wide scans do, so a missing key
// (INT64_MAX) never meets a slot from outside; every selection is the
// smallest key, the newest row among equal ones, so the rows are those of
// window_argmin_lane_avx2.
[[gnu::target(VX_AVX512), gnu::flatten]] void window_argmin_lane_avx512(const int64_t* K, size_t R, size_t w, size_t r0,
                                                          int64_t* oK, uint32_t* oI, int64_t* S, uint32_t* SI,
                                                          int64_t* P, uint32_t* PI) {
  const __m512i top = _mm512_set1_epi64(INT64_MAX);
  const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  struct Pair {
    __m512i k;
    __m256i r;
  };
  struct Shift {
    __m512i k;
    __m256i r;
  };
  auto shift = [](int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7)
                   __attribute__((target(VX_AVX512), always_inline)) {
    return Shift{_mm512_setr_epi64(a0, a1, a2, a3, a4, a5, a6, a7), _mm256_setr_epi32(a0, a1, a2, a3, a4, a5, a6, a7)};
  };
  const Shift lo1 = shift(0, 0, 1, 2, 3, 4, 5, 6), lo2 = shift(0, 0, 0, 1, 2, 3, 4, 5),
              lo4 = shift(0, 0, 0, 0, 0, 1, 2, 3), last = shift(7, 7, 7, 7, 7, 7, 7, 7);
  const Shift hi1 = shift(1, 2, 3, 4, 5, 6, 7, 7), hi2 = shift(2, 3, 4, 5, 6, 7, 7, 7),
              hi4 = shift(4, 5, 6, 7, 7, 7, 7, 7), first = shift(0, 0, 0, 0, 0, 0, 0, 0);
  // the older pair a and the newer b: b where its key is not larger
  auto join = [](Pair a, Pair b) __attribute__((target(VX_AVX512), always_inline)) {
    const __mmask8 older = _mm512_cmpgt_epi64_mask(b.k, a.k);
    return Pair{_mm512_mask_blend_epi64(older, b.k, a.k), _mm256_mask_blend_epi32(older, b.r, a.r)};
  };
  auto perm = [](Pair x, const Shift& s) __attribute__((target(VX_AVX512), always_inline)) {
    return Pair{_mm512_permutexvar_epi64(s.k, x.k), _mm256_permutexvar_epi32(s.r, x.r)};
  };
  auto upto = [](size_t i, size_t len) __attribute__((target(VX_AVX512), always_inline)) {
    return i + 8 <= len ? __mmask8(0xFF) : __mmask8((1u << (len - i)) - 1);
  };
  // eight keys from row `at` (those from `end` on INT64_MAX) with their rows
  auto load = [&](size_t at, size_t end) __attribute__((target(VX_AVX512), always_inline)) {
    return Pair{_mm512_mask_loadu_epi64(top, upto(at, end), K + at),
                _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(at)), step)};
  };
  auto store = [](int64_t* k, uint32_t* rows, __mmask8 m, Pair x) __attribute__((target(VX_AVX512), always_inline)) {
    _mm512_mask_storeu_epi64(k, m, x.k);
    _mm256_mask_storeu_epi32(rows, m, x.r);
  };
  // the prefix minima of the block at bs over [i, i + 8), i < len, joined
  // where i < mid with the last block's suffix from row i + 1 (Sp, SIp; a
  // slot from mid on reads INT64_MAX there and keeps the prefix); carry:
  // the minimum of the rows before (its key INT64_MAX before the first)
  auto prefix_eight = [&](size_t bs, size_t i, size_t len, int64_t* keys, uint32_t* rows, const int64_t* Sp,
                          const uint32_t* SIp, size_t mid, Pair& carry)
                          __attribute__((target(VX_AVX512), always_inline)) {
    Pair x = load(bs + i, R);
    x = join(perm(x, lo1), x);
    x = join(perm(x, lo2), x);
    x = join(perm(x, lo4), x);
    Pair y = join(carry, x);
    carry = perm(y, last);
    if (Sp && i < mid) {
      const __mmask8 m = upto(i, mid);
      y = join(Pair{_mm512_mask_loadu_epi64(top, m, Sp + i + 1), _mm256_maskz_loadu_epi32(m, SIp + i + 1)}, y);
    }
    store(keys + i, rows + i, upto(i, len), y);
  };
  // the suffix minima of the full block at bs over the eight ending at e
  // (from row bs + e - 8: a first eight cut short reads rows the suffix
  // holds already); carry: the minimum of the rows from e on
  auto suffix_eight = [&](size_t bs, size_t e, int64_t* keys, uint32_t* rows, Pair& carry, bool end)
                          __attribute__((target(VX_AVX512), always_inline)) {
    const size_t b = e >= 8 ? e - 8 : 0;
    Pair x = load(bs + b, bs + b + 8);
    x = join(x, perm(x, hi1));
    x = join(x, perm(x, hi2));
    x = join(x, perm(x, hi4));
    const Pair out = end ? x : join(x, carry);
    store(keys + b, rows + b, upto(0, e - b), out);
    carry = perm(out, first);
  };
  auto suffix = [&](size_t bs, int64_t* keys, uint32_t* rows) __attribute__((target(VX_AVX512), always_inline)) {
    Pair after{top, step};
    suffix_eight(bs, w, keys, rows, after, true);
    for (size_t e = w - 8; e > 0; e = e >= 8 ? e - 8 : 0) suffix_eight(bs, e, keys, rows, after, false);
  };
  auto prefix = [&](size_t bs, size_t len, int64_t* keys, uint32_t* rows, const int64_t* Sp, const uint32_t* SIp,
                    int64_t*, uint32_t*) __attribute__((target(VX_AVX512))) {
    Pair before{top, step};
    const size_t mid = std::min(len, w - 1);
    for (size_t i = 0; i < len; i += 8) prefix_eight(bs, i, len, keys, rows, Sp, SIp, mid, before);
    return false;
  };
  argmin_blocks(R, w, r0, oK, oI, S, SI, P, PI, prefix,
                [&](size_t bs, int64_t* keys, uint32_t* rows) __attribute__((target(VX_AVX512))) {
                  suffix(bs, keys, rows);
                });
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The smallest key of the window of row r and its newest row (an older key
// replaces only a smaller one), as window_min_direct finds them: by selects,
// where a branch on the keys' order missed about twice a window (the few
// rows past the last pack cost ts_argmin(13) of 1e3 values a tenth).
[[gnu::always_inline]] inline void argmin_one(const int64_t* K, size_t r, size_t w, int64_t* oK, uint32_t* oI) {
  const size_t first = r + 1 >= w ? r + 1 - w : 0;
  int64_t m = K[r];
  size_t at = r;
  for (size_t u = r; u-- > first;) {
    const bool t = K[u] < m;
    m = t ? K[u] : m;
    at = t ? u : at;
  }
  *oK = m;
  *oI = static_cast<uint32_t>(at);
}
// The windows of rows r0 .. r0 + n - 1 that reach back to the lane start
// (r0 + n < w) into oK, oI [0, n), by a running minimum from row 0, the
// newest of equal keys taking over: the rows of argmin_one.
[[gnu::always_inline]] inline void argmin_filling(const int64_t* K, size_t r0, size_t n, int64_t* oK, uint32_t* oI) {
  int64_t m = INT64_MAX;
  uint32_t at = 0;
  for (size_t r = 0; r < r0 + n; ++r) {
    const bool t = K[r] <= m;
    m = t ? K[r] : m;
    at = t ? static_cast<uint32_t>(r) : at;
    if (r >= r0) oK[r - r0] = m, oI[r - r0] = at;
  }
}

// Windows of one lane up to these take window_min_direct (in fours, without
// AVX-512) and window_argmin_direct_avx512: their w - 1 comparisons a
// window cost less than the block scans' set-up and passes.
inline constexpr size_t kArgDirectAvx2 = 10;
inline constexpr size_t kArgDirectAvx512 = 18;

// window_min_direct with positions, with AVX-512: eight windows a pack, four
// packs side by side (one pack's chain of comparisons, a key back at a
// time, set the pace), each window's offset back to its minimum as a 32-bit
// slot: an older key replaces only a smaller one, so the newest of equal
// keys stays, the rows those of window_min_direct and the block scans.
[[gnu::target(VX_AVX512)]] void window_argmin_direct_avx512(const int64_t* K, size_t R, size_t w, size_t r0,
                                                            int64_t* oK, uint32_t* oI) {
  constexpr size_t U = 4;
  const size_t n = R - r0;
  size_t i = std::min(n, w - 1 > r0 ? w - 1 - r0 : 0);
  argmin_filling(K, r0, i, oK, oI);
  const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (; i < n; i += 8 * U) {
    // (rows r0 + i - w + 1 on are inside the lane; packs past the end masked)
    __mmask8 in[U];
    __m512i m[U];
    __m256i back[U];
    const int64_t* k = K + r0 + i;
    for (size_t u = 0; u < U; ++u) {
      const size_t at = i + 8 * u;
      in[u] = at >= n ? __mmask8(0) : at + 8 <= n ? __mmask8(0xFF) : __mmask8((1u << (n - at)) - 1);
      m[u] = _mm512_maskz_loadu_epi64(in[u], k + 8 * u);
      back[u] = _mm256_setzero_si256();
    }
    for (size_t d = 1; d < w; ++d) {
      const __m256i dd = _mm256_set1_epi32(static_cast<int>(d));
      for (size_t u = 0; u < U; ++u) {
        const __m512i v = _mm512_maskz_loadu_epi64(in[u], k + 8 * u - d);
        const __mmask8 t = _mm512_cmplt_epi64_mask(v, m[u]);
        m[u] = _mm512_min_epi64(m[u], v);
        back[u] = _mm256_mask_mov_epi32(back[u], t, dd);
      }
    }
    for (size_t u = 0; u < U; ++u) {
      const __m256i rows = _mm256_sub_epi32(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(r0 + i + 8 * u)), step), back[u]);
      _mm512_mask_storeu_epi64(oK + i + 8 * u, in[u], m[u]);
      _mm256_mask_storeu_epi32(oI + i + 8 * u, in[u], rows);
    }
  }
}

// Windows of one lane from kArgDirectAvx2 + 1 up to this take
// window_argmin_eights_avx2 where the processor has no AVX-512 (past it the
// block scans: at 1e3 values w = 25 0.93 of bottleneck's time by eights,
// 1.05 by blocks; w = 28 1.01 and 0.98).
inline constexpr size_t kArgEightsAvx2 = 27;

// window_min_direct's positions by eights of rows: the minimum of each eight
// (the newest of equal keys, an older key replacing only a smaller one) in a
// pass of its own, then each window the join of the ceil(w / 8) eights
// ending 8 rows apart, newest first, the oldest moved to the window's start
// (it overlaps the one before: a key in both is met first in the newer, and
// an older eight replaces only a smaller key), so the rows are the direct
// comparisons' (a comparison and two blends a four of rows instead of a
// row: ts_argmin(12) of 1e3 values took 1.1 times bottleneck's time
// compared row by row; joined from fours, ceil(w / 4) of them, w = 18 1.13,
// by the block scans 1.12, by eights 0.92).  M: 2 R keys (the eights' keys
// and rows).
[[gnu::target("avx2")]] void window_argmin_eights_avx2(const int64_t* K, size_t R, size_t w, size_t r0, int64_t* oK,
                                                       uint32_t* oI, int64_t* M) {
  constexpr size_t L = 8;
  const size_t n = R - r0;
  size_t i = std::min(n, w - 1 > r0 ? w - 1 - r0 : 0);
  argmin_filling(K, r0, i, oK, oI);
  if (i == n) return;
  int64_t *spanK = M, *spanR = M + R;
  const __m256i step = _mm256_setr_epi64x(0, 1, 2, 3);
  const __m256i low32 = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  auto at = [](const int64_t* p, size_t x) __attribute__((target("avx2"), always_inline)) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x));
  };
  auto put = [](int64_t* p, size_t x, __m256i v) __attribute__((target("avx2"), always_inline)) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + x), v);
  };
  auto blend = [](__m256i a, __m256i b, __m256i t) __attribute__((target("avx2"), always_inline)) {
    return _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(a), _mm256_castsi256_pd(b), _mm256_castsi256_pd(t)));
  };
  // the rows the windows of outputs i on read: eights ending from xL on
  // (xL >= 7: the windows are full), each of two fours, of two twos, in one
  // pass (twos in a pass of their own were stored and read back); an
  // eight's older four is the turn before's newer one
  const size_t xL = r0 + i + L - w;
  size_t x = xL;
  using Span = std::pair<__m256i, __m256i>;
  // the older a and the newer b: b where its key is not larger
  auto join = [&](Span a, Span b) __attribute__((target("avx2"), always_inline)) {
    const __m256i t = _mm256_cmpgt_epi64(b.first, a.first);
    return Span{blend(b.first, a.first, t), blend(b.second, a.second, t)};
  };
  auto two = [&](size_t y) __attribute__((target("avx2"), always_inline)) {
    const __m256i a = at(K, y - 1), b = at(K, y);
    const __m256i t = _mm256_cmpgt_epi64(b, a);
    return Span{blend(b, a, t), _mm256_add_epi64(_mm256_add_epi64(_mm256_set1_epi64x(static_cast<int64_t>(y)), step), t)};
  };
  auto four = [&](size_t y) __attribute__((target("avx2"), always_inline)) { return join(two(y - 2), two(y)); };
  if (x + 4 <= R) {
    Span before = four(x - 4);
    for (; x + 4 <= R; x += 4) {
      const Span cur = four(x);
      const Span y = join(before, cur);
      before = cur;
      put(spanK, x, y.first);
      put(spanR, x, y.second);
    }
  }
  using One = std::pair<int64_t, int64_t>;
  auto join1 = [](One a, One b) { return a.first < b.first ? a : b; };
  auto two1 = [&](size_t y) { return join1(One{K[y - 1], int64_t(y - 1)}, One{K[y], int64_t(y)}); };
  auto four1 = [&](size_t y) { return join1(two1(y - 2), two1(y)); };
  for (; x < R; ++x) {
    const One y = join1(four1(x - 4), four1(x));
    spanK[x] = y.first;
    spanR[x] = y.second;
  }
  const size_t terms = (w + L - 1) / L;
  // U fours of windows side by side (one four's chain of joins sets the pace)
  auto windows = [&]<size_t U>(size_t i) __attribute__((target("avx2"), always_inline)) {
    const size_t r = r0 + i;
    __m256i m[U], q[U];
    for (size_t u = 0; u < U; ++u) m[u] = at(spanK, r + 4 * u), q[u] = at(spanR, r + 4 * u);
    for (size_t j = 1; j < terms; ++j) {
      const size_t back = std::min(L * j, w - L);
      for (size_t u = 0; u < U; ++u) {
        const __m256i v = at(spanK, r + 4 * u - back);
        const __m256i t = _mm256_cmpgt_epi64(m[u], v);
        m[u] = blend(m[u], v, t);
        q[u] = blend(q[u], at(spanR, r + 4 * u - back), t);
      }
    }
    for (size_t u = 0; u < U; ++u) {
      put(oK, i + 4 * u, m[u]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(oI + i + 4 * u),
                       _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(q[u], low32)));
    }
  };
  for (; i + 16 <= n; i += 16) windows.template operator()<4>(i);
  for (; i + 4 <= n; i += 4) windows.template operator()<1>(i);
  for (; i < n; ++i) argmin_one(K, r0 + i, w, oK + i, oI + i);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// Windows of one lane from 8 to 30, and those up to 56 not a multiple of 4,
// take window_min_eights_avx2 where the processor has no AVX-512 (below,
// each window's own w - 1 minima; past them the block scans).  At 1e3 values
// capped at AVX2 the block scans took 1.3-2.0 of bottleneck's time at
// windows 11-30 not a multiple of 4 (where their blocks end inside a four),
// 1.1-1.3 at 31-53, by eights 0.75-0.95 and 0.95-1.0; at multiples of 4 the
// scans are faster from 40 on (w = 64 0.84, by eights 1.06); fours of rows
// for windows of 4-7 were slower than the direct minima.
inline bool min_by_eights_avx2(size_t w) { return w >= 8 && (w <= 30 || (w <= 56 && w % 4 != 0)); }

// The minima without positions by eights of rows: the minimum of each eight
// (of two fours, of two twos) in a pass of its own, then each window the
// minimum of its ceil(w / 8) eights ending 8 rows apart, the oldest moved to
// the window's start (eights that overlap take a key twice, which a minimum
// does not mind: equal keys are equal values, so any order of the minima
// gives the keys of the direct comparisons and the block scans).  M: R keys.
[[gnu::target("avx2")]] void window_min_eights_avx2(const int64_t* K, size_t R, size_t w, size_t r0, int64_t* oK,
                                                   int64_t* M) {
  constexpr size_t L = 8;
  const size_t n = R - r0;
  size_t i = std::min(n, w - 1 > r0 ? w - 1 - r0 : 0);
  // windows still filling from the lane start: a running minimum
  if (i) {
    int64_t m = INT64_MAX;
    for (size_t r = 0; r < r0 + i; ++r) {
      m = std::min(m, K[r]);
      if (r >= r0) oK[r - r0] = m;
    }
  }
  if (i == n) return;
  auto at = [](const int64_t* p, size_t x) __attribute__((target("avx2"), always_inline)) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x));
  };
  auto put = [](int64_t* p, size_t x, __m256i v) __attribute__((target("avx2"), always_inline)) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + x), v);
  };
  // eights ending from xL on (xL >= 7: the windows are full); slot j of
  // two(y) the minimum of rows y + j - 1 .. y + j, of four(y) y + j - 3 .. y + j
  const size_t xL = r0 + i + L - w;
  size_t x = xL;
  auto two = [&](size_t y) __attribute__((target("avx2"), always_inline)) {
    return min_epi64_avx2(at(K, y - 1), at(K, y));
  };
  auto four = [&](size_t y) __attribute__((target("avx2"), always_inline)) {
    return min_epi64_avx2(two(y - 2), two(y));
  };
  if (x + 4 <= R) {
    // (an eight's older four is the turn before's newer one)
    __m256i before = four(x - 4);
    for (; x + 4 <= R; x += 4) {
      const __m256i cur = four(x);
      put(M, x, min_epi64_avx2(before, cur));
      before = cur;
    }
  }
  for (; x < R; ++x) M[x] = *std::min_element(K + x + 1 - L, K + x + 1);
  const size_t terms = (w + L - 1) / L;
  // U fours of windows side by side (one four's chain of minima sets the pace)
  auto windows = [&]<size_t U>(size_t i) __attribute__((target("avx2"), always_inline)) {
    const size_t r = r0 + i;
    __m256i m[U];
    for (size_t u = 0; u < U; ++u) m[u] = at(M, r + 4 * u);
    for (size_t j = 1; j < terms; ++j) {
      const size_t back = std::min(L * j, w - L);
      for (size_t u = 0; u < U; ++u) m[u] = min_epi64_avx2(m[u], at(M, r + 4 * u - back));
    }
    for (size_t u = 0; u < U; ++u) put(oK, i + 4 * u, m[u]);
  };
  for (; i + 16 <= n; i += 16) windows.template operator()<4>(i);
  for (; i + 4 <= n; i += 4) windows.template operator()<1>(i);
  for (; i < n; ++i) {
    const size_t r = r0 + i;
    oK[i] = *std::min_element(K + r + 1 - w, K + r + 1);
  }
}
#endif

// The minima (and rows) of the windows of keys K (laid out as the block's)
// into oK / oI, (R - r0) x G (scratch: i64[0], u32[0] and the given buffers).
void block_min(const Block& b, const int64_t* K, bool idx, Scratch& sc, int64_t* oK, uint32_t* oI) {
  const size_t G = b.G, w = b.w;
  // (P, PI and the outputs hold 4 slots more: window_argmin_lane_avx2
  // stores whole fours)
  int64_t* S = Scratch::get(sc.i64[0], 3 * w * G + 4);
  int64_t* P = S + 2 * w * G;
  uint32_t* SI = Scratch::get(sc.u32[0], idx ? 3 * w * G + 4 : 1);
  uint32_t* PI = idx ? SI + 2 * w * G : SI;
  const bool avx2 = simd::has_avx2();
  if (G == 1) {
    auto f = idx ? window_min_one<true> : window_min_one<false>;
#if defined(__x86_64__) && defined(__GNUC__)
    if (avx2) f = idx ? window_min_one_avx2<true> : window_min_one_avx2<false>;
    if (!idx && simd::has_avx512()) {
      if (w <= kDirectMinAvx512) return window_min_direct_avx512(K, b.R, w, b.r0, oK);
      return window_min_lane_avx512(K, b.R, w, b.r0, oK, S, P);
    }
    if (!idx && avx2 && min_by_eights_avx2(w))
      // (the eights' buffer in place of the block scans' S and P)
      return window_min_eights_avx2(K, b.R, w, b.r0, oK, Scratch::get(sc.i64[0], b.R));
    if (!idx && avx2 && w > kDirectMin<false>) return window_min_lane_avx2(K, b.R, w, b.r0, oK, S, P);
    if (idx && simd::has_avx512()) {
      if (w <= kArgDirectAvx512) return window_argmin_direct_avx512(K, b.R, w, b.r0, oK, oI);
      return window_argmin_lane_avx512(K, b.R, w, b.r0, oK, oI, S, SI, P, PI);
    }
    if (idx && avx2) {
      if (w <= kArgDirectAvx2) return window_min_one_avx2<true>(K, b.R, w, b.r0, oK, oI, S, SI, P, PI);
      if (w <= kArgEightsAvx2)
        return window_argmin_eights_avx2(K, b.R, w, b.r0, oK, oI, Scratch::get(sc.i64[2], 2 * b.R));
      return window_argmin_lane_avx2(K, b.R, w, b.r0, oK, oI, S, SI, P, PI);
    }
#endif
    f(K, b.R, w, b.r0, oK, oI, S, SI, P, PI);
    return;
  }
  auto f = idx ? window_min_lanes<true> : window_min_lanes<false>;
#if defined(__x86_64__) && defined(__GNUC__)
  if (avx2) f = idx ? window_min_lanes_avx2<true> : window_min_lanes_avx2<false>;
#endif
  f(K, b.R, G, w, b.r0, oK, oI, S, SI, P, PI);
}

// The block's keys in reverse order (see OrderKernel::reversed) into out.
void reverse_keys(const Block& b, int64_t* out) {
  const size_t n = b.R * b.G;
  const int64_t* K = b.K;
  switch (b.val) {
    case Validity::All:
      for (size_t i = 0; i < n; ++i) out[i] = ~K[i];
      break;
    case Validity::Key:
      for (size_t i = 0; i < n; ++i) out[i] = K[i] == kMissing ? K[i] : ~K[i];
      break;
    default:
      for (size_t i = 0; i < n; ++i) out[i] = b.V[i] ? ~K[i] : K[i];
  }
}

enum class Extreme : uint8_t { Min, Max, ArgMin, ArgMax, MinMaxNorm };

// The row of the newest valid value with key k in the window of row r (a
// nullable 64-bit lane whose extreme key equals the key of missing values).
uint32_t newest_valid(const Block& b, size_t r, size_t j, int64_t k) {
  const size_t first = r + 1 >= b.w ? r + 1 - b.w : 0;
  for (size_t i = r + 1; i-- > first;)
    if (b.valid(i, j) && b.K[i * b.G + j] == k) return static_cast<uint32_t>(i);
  return static_cast<uint32_t>(r);
}

// (y - lo) / (hi - lo) of keys: floats as doubles, integers by their exact
// differences (never negative) converted once.
template <KeyKind Kind>
[[gnu::always_inline]] inline double place(int64_t y, int64_t l, int64_t h) {
  if constexpr (Kind == KeyKind::Float) {
    const double ll = value_of_key<Kind>(l);
    return (value_of_key<Kind>(y) - ll) / (value_of_key<Kind>(h) - ll);
  } else {
    // keys of unsigned values are shifted by 2^63: their differences are the values'
    return static_cast<double>(static_cast<uint64_t>(y) - static_cast<uint64_t>(l)) /
           static_cast<double>(static_cast<uint64_t>(h) - static_cast<uint64_t>(l));
  }
}

// Values of float keys into a contiguous run (missing keys: NaN), in vectors.
[[gnu::always_inline]] inline void float_values(const int64_t* k, size_t n, int64_t flip, double* q) {
  for (size_t i = 0; i < n; ++i) q[i] = k[i] == kMissing ? kNaN : value_of_key<KeyKind::Float>(k[i] ^ flip);
}
#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void float_values_avx2(const int64_t* k, size_t n, int64_t flip, double* q) {
  float_values(k, n, flip, q);
}
#endif

// q[i] = at[i] + (base - i fall), or NaN where `keyed` and key[i] is the
// missing key: the positions of one lane's extremes from their rows (fall 1
// for full windows, whose start moves with the row, 0 for those still
// filling from the lane start).
[[gnu::always_inline]] inline void positions_of_rows_in(const uint32_t* at, const int64_t* key, size_t n,
                                                        double base, bool keyed, double* q, double fall) {
  for (size_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(static_cast<int64_t>(at[i])) + (base - static_cast<double>(i) * fall);
    q[i] = keyed && key[i] == kMissing ? kNaN : v;
  }
}
#if defined(__x86_64__) && defined(__GNUC__)
// (four at a time: a row as a double through a signed 32-bit conversion of
// row - 2^31, exact, and base - i kept as doubles stepping down by 4, exact
// for whole numbers: the scalar loop's bits)
[[gnu::target("avx2")]] void positions_of_rows_avx2(const uint32_t* at, const int64_t* key, size_t n, double base,
                                                    bool keyed, double* q, double fall) {
  const __m128i half = _mm_set1_epi32(INT32_MIN);
  const __m256d two31 = _mm256_set1_pd(2147483648.0), four = _mm256_set1_pd(4.0 * fall);
  const __m256d nan = _mm256_set1_pd(kNaN);
  const __m256i miss = _mm256_set1_epi64x(kMissing);
  __m256d back = _mm256_setr_pd(base, base - fall, base - 2.0 * fall, base - 3.0 * fall);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i rows = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
    const __m256d r = _mm256_add_pd(_mm256_cvtepi32_pd(_mm_xor_si128(rows, half)), two31);
    __m256d v = _mm256_add_pd(r, back);
    if (keyed) {
      const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key + i));
      v = _mm256_blendv_pd(v, nan, _mm256_castsi256_pd(_mm256_cmpeq_epi64(k, miss)));
    }
    _mm256_storeu_pd(q + i, v);
    back = _mm256_sub_pd(back, four);
  }
  positions_of_rows_in(at + i, key + i, n - i, base - static_cast<double>(i) * fall, keyed, q + i, fall);
}
// (eight at a time, rows converted as unsigned: the same exact sums)
[[gnu::target(VX_AVX512)]] void positions_of_rows_avx512(const uint32_t* at, const int64_t* key, size_t n,
                                                         double base, bool keyed, double* q, double fall) {
  const __m512d eight = _mm512_set1_pd(8.0 * fall), nan = _mm512_set1_pd(kNaN);
  const __m512i miss = _mm512_set1_epi64(kMissing);
  __m512d back = _mm512_sub_pd(_mm512_set1_pd(base),
                               _mm512_mul_pd(_mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7), _mm512_set1_pd(fall)));
  for (size_t i = 0; i < n; i += 8) {
    const __mmask8 m = i + 8 <= n ? __mmask8(0xFF) : __mmask8((1u << (n - i)) - 1);
    __m512d v = _mm512_add_pd(_mm512_cvtepu32_pd(_mm256_maskz_loadu_epi32(m, at + i)), back);
    if (keyed) v = _mm512_mask_mov_pd(v, _mm512_cmpeq_epi64_mask(_mm512_maskz_loadu_epi64(m, key + i), miss), nan);
    _mm512_mask_storeu_pd(q + i, m, v);
    back = _mm512_sub_pd(back, eight);
  }
}
#endif
void positions_of_rows(const uint32_t* at, const int64_t* key, size_t n, double base, bool keyed, double* q,
                       double fall) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (simd::has_avx512()) return positions_of_rows_avx512(at, key, n, base, keyed, q, fall);
  if (simd::has_avx2()) return positions_of_rows_avx2(at, key, n, base, keyed, q, fall);
#endif
  positions_of_rows_in(at, key, n, base, keyed, q, fall);
}

// Places of extremes among equal keys: while a window fills from the lane
// start an equal value does not displace the extreme already found (the
// earliest stays); from the first full window on, an entering equal value
// takes over and a window that lost its extreme finds the newest.  The
// newest rule therefore holds everywhere but where the extreme found while
// filling is still in the window and nothing entered since has matched it:
// at most the first 2w - 2 rows, which the first stretch of a lane holds
// (it starts at the lane with r0 = 0).  `at` holds the rows of the newest.
#if defined(__x86_64__) && defined(__GNUC__)
// earliest_while_filling of one lane of keys that need no validity bytes,
// four rows a turn.  While the window fills, the earliest row of the
// minimum moves only where the minimum lo of the lane so far (the windows'
// own) falls: at[r] = r there and at[r - 1] elsewhere, a running maximum of
// the rows where it falls (32-bit halves of 64-bit slots, the high ones 0).
// Then that row stays until a key not above its own enters or it leaves.
[[gnu::target("avx2")]] void earliest_while_filling_avx2(const Block& b, const int64_t* lo, uint32_t* at) {
  const int64_t* K = b.K;
  const size_t w = b.w, fill = std::min(b.R, w - 1);
  size_t r = 0;
  // (a valid key of a lane with missing ones is below kMissing)
  if (b.val == Validity::Key)
    while (r < fill && lo[r] == kMissing) ++r;
  if (r == fill) return;
  const __m256i step = _mm256_setr_epi64x(1, 2, 3, 4);
  const __m256i low32 = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  at[r] = static_cast<uint32_t>(r);
  // (rows + 1, so that 0 is no row)
  __m256i carry = _mm256_set1_epi64x(static_cast<int64_t>(r + 1));
  for (++r; r + 4 <= fill; r += 4) {
    const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + r));
    const __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + r - 1));
    const __m256i rows = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<int64_t>(r)), step);
    __m256i x = _mm256_andnot_si256(_mm256_cmpeq_epi64(cur, prev), rows);
    x = _mm256_max_epi32(x, _mm256_permute4x64_epi64(x, _MM_SHUFFLE(2, 1, 0, 0)));
    x = _mm256_max_epi32(x, _mm256_permute4x64_epi64(x, _MM_SHUFFLE(1, 0, 0, 0)));
    x = _mm256_max_epi32(x, carry);
    carry = _mm256_permute4x64_epi64(x, _MM_SHUFFLE(3, 3, 3, 3));
    x = _mm256_sub_epi64(x, _mm256_set1_epi64x(1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + r), _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(x, low32)));
  }
  uint32_t q = static_cast<uint32_t>(_mm256_extract_epi64(carry, 0) - 1);
  for (; r < fill; ++r) {
    if (lo[r] != lo[r - 1]) q = static_cast<uint32_t>(r);
    at[r] = q;
  }
  const int64_t best = lo[fill - 1];
  const __m256i bb = _mm256_set1_epi64x(best);
  const __m128i qq = _mm_set1_epi32(static_cast<int>(q));
  const size_t end = std::min(b.R, q + w);
  for (; r + 4 <= end; r += 4) {
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(K + r));
    const unsigned above = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(k, bb))));
    if (above != 0xF) {
      for (const size_t e = r + static_cast<size_t>(std::countr_one(above)); r < e; ++r) at[r] = q;
      return;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + r), qq);
  }
  for (; r < end && K[r] > best; ++r) at[r] = q;
}
#endif

template <Validity Val>
void earliest_while_filling(const Block& b, uint32_t* at) {
  // a row at a time over the block's lanes (rows are contiguous), up to
  // 256 lanes at once
  constexpr size_t kLanes = 256;
  const size_t G = b.G, w = b.w, fill = std::min(b.R, w - 1);
  auto valid = [&](size_t i) __attribute__((always_inline)) {
    if constexpr (Val == Validity::All) return true;
    else if constexpr (Val == Validity::Key) return b.K[i] != kMissing;
    else return b.V[i] != 0;
  };
  if (G == 1) {
    // (one lane: its state in registers; a missing key is the largest, so
    // only nullable 64-bit lanes test validity)
    size_t r = 0;
    while (r < fill && !valid(r)) ++r;
    if (r == fill) return;
    int64_t best = b.K[r];
    uint32_t q = static_cast<uint32_t>(r);
    // (a branch, rarely taken past the first rows: a select would chain
    // every row to the one before)
    for (at[r++] = q; r < fill; ++r) {
      if ((Val != Validity::Bytes || b.V[r]) && b.K[r] < best) [[unlikely]]
        best = b.K[r], q = static_cast<uint32_t>(r);
      at[r] = q;
    }
    for (const size_t end = std::min(b.R, q + w); r < end; ++r) {
      if ((Val != Validity::Bytes || b.V[r]) && b.K[r] <= best) [[unlikely]]
        break;
      at[r] = q;
    }
    return;
  }
  for (size_t j0 = 0; j0 < G; j0 += kLanes) {
    const size_t g = std::min(kLanes, G - j0);
    int64_t best[kLanes];
    uint32_t q[kLanes];
    bool open[kLanes];
    std::fill(open, open + g, false);
    for (size_t r = 0; r < fill; ++r)
      for (size_t j = 0; j < g; ++j) {
        const size_t i = r * G + j0 + j;
        if (valid(i) && (!open[j] || b.K[i] < best[j])) best[j] = b.K[i], q[j] = static_cast<uint32_t>(r), open[j] = true;
        if (open[j]) at[i] = q[j];
      }
    size_t left = static_cast<size_t>(std::count(open, open + g, true));
    for (size_t r = fill; r < b.R && left > 0; ++r)
      for (size_t j = 0; j < g; ++j) {
        if (!open[j]) continue;
        const size_t i = r * G + j0 + j;
        if (r >= q[j] + w || (valid(i) && b.K[i] <= best[j])) {
          open[j] = false, --left;
          continue;
        }
        at[i] = q[j];
      }
  }
}

template <Validity Val, KeyKind Kind>
void finish_extremes(const Block& b, Extreme mode, Scratch& sc) {
  const size_t G = b.G, outs = (b.R - b.r0) * G;
  int64_t* lo = Scratch::get(sc.i64[1], outs + 4);
  if (mode == Extreme::MinMaxNorm) {
    int64_t* hi = Scratch::get(sc.i64[2], outs);
    int64_t* rev = Scratch::get(sc.i64[3], b.R * G);
    block_min(b, b.K, false, sc, lo, nullptr);
    reverse_keys(b, rev);
    block_min(b, rev, false, sc, hi, nullptr);
    const int64_t* newest = b.K + b.r0 * G;
    if (Val == Validity::Key && b.minp <= 1 && (G == 1 ? b.qr == 1 : b.qj == 1)) {
      // a valid newest value is a valid value in the window: no counts needed
      const size_t len = G == 1 ? outs : G;
      for (size_t r = 0, rows = G == 1 ? 1 : b.R - b.r0; r < rows; ++r) {
        double* q = b.q + static_cast<ptrdiff_t>(r) * b.qr;
        for (size_t i = r * len, e = i + len; i < e; ++i) {
          const int64_t l = lo[i], h = ~hi[i], y = newest[i];
          q[i - r * len] = y != kMissing && l != h ? place<Kind>(y, l, h) : kNaN;
        }
      }
      return;
    }
    put_outputs<Val>(b, [&](size_t i, size_t r) {
      const int64_t l = lo[i], h = ~hi[i], y = newest[i];
      bool fresh = true;  // the newest value is valid
      if constexpr (Val == Validity::Key) fresh = y != kMissing;
      if constexpr (Val == Validity::Bytes) fresh = b.V[r * G + i % G];
      return fresh && l != h ? place<Kind>(y, l, h) : kNaN;
    });
    return;
  }
  // (maxima come as minima of keys the driver read reversed)
  const bool is_max = mode == Extreme::Max || mode == Extreme::ArgMax;
  const bool idx = mode == Extreme::ArgMin || mode == Extreme::ArgMax;
  uint32_t* at = idx ? Scratch::get(sc.u32[1], outs + 4) : nullptr;
  block_min(b, b.K, idx, sc, lo, at);
  if (!idx) {
    const int64_t flip = is_max ? -1 : 0;
    if (Val != Validity::Bytes && b.minp <= 1 && (b.G == 1 ? b.qr == 1 : b.qj == 1)) {
      // a window with a valid value has a valid extreme: no counts needed
      // (every window of plain integers has one); rows of contiguous outputs
      const size_t len = G == 1 ? outs : G;
      for (size_t r = 0, rows = G == 1 ? 1 : b.R - b.r0; r < rows; ++r) {
        double* q = b.q + static_cast<ptrdiff_t>(r) * b.qr;
        const int64_t* k = lo + r * len;
        if constexpr (Val == Validity::All) {
          for (size_t i = 0; i < len; ++i) q[i] = value_of_key<Kind>(k[i] ^ flip);
        } else if constexpr (Kind == KeyKind::Float) {
#if defined(__x86_64__) && defined(__GNUC__)
          if (simd::has_avx2()) {
            float_values_avx2(k, len, flip, q);
            continue;
          }
#endif
          float_values(k, len, flip, q);
        } else {
          for (size_t i = 0; i < len; ++i) q[i] = k[i] == kMissing ? kNaN : value_of_key<Kind>(k[i] ^ flip);
        }
      }
      return;
    }
    put_outputs<Val>(b, [&](size_t i, size_t) { return value_of_key<Kind>(lo[i] ^ flip); });
    return;
  }
  if constexpr (Val == Validity::Bytes)
    for (size_t r = b.r0, i = 0; r < b.R; ++r)
      for (size_t j = 0; j < G; ++j, ++i)
        if (!b.V[at[i] * G + j]) at[i] = newest_valid(b, r, j, lo[i]);
  if (b.lo == 0 && b.r0 == 0) {
#if defined(__x86_64__) && defined(__GNUC__)
    // (short windows fill in a few rows: the scalar loops, without the
    // vectors' set-up)
    if (Val != Validity::Bytes && G == 1 && b.w > 16 && simd::has_avx2()) earliest_while_filling_avx2(b, lo, at);
    else
#endif
      earliest_while_filling<Val>(b, at);
  }
  // 1 for the window's oldest position (the lane's start while it fills)
  auto place_of = [&](size_t i, size_t r) __attribute__((always_inline)) {
    const size_t pos = b.lo + r, start = pos + 1 >= b.w ? pos + 1 - b.w : 0;
    return static_cast<double>(b.lo + at[i] - start + 1);
  };
  if (Val != Validity::Bytes && b.minp <= 1 && (G == 1 ? b.qr == 1 : b.qj == 1)) {
    // a window with a valid value has a valid extreme (missing keys are the
    // largest, read forwards or reversed): no counts needed; rows of
    // contiguous outputs
    const bool keyed = Val == Validity::Key;
    if (G == 1) {
      // the windows still filling from the lane start (lo = 0 there): at +
      // 1, then the full ones: w - (r - at), the age of the extreme counted
      // back from the window's end
      const size_t i = std::min(outs, b.lo + b.r0 + 1 < b.w ? b.w - 1 - (b.lo + b.r0) : 0);
      if (i < 16)
        for (size_t k = 0; k < i; ++k) b.q[k] = !keyed || lo[k] != kMissing ? place_of(k, b.r0 + k) : kNaN;
      else
        positions_of_rows(at, lo, i, static_cast<double>(b.lo + 1), keyed, b.q, 0.0);
      positions_of_rows(at + i, lo + i, outs - i, static_cast<double>(b.w) - static_cast<double>(b.r0 + i), keyed,
                        b.q + i, 1.0);
      return;
    }
    for (size_t r = 0, rows = b.R - b.r0; r < rows; ++r) {
      double* q = b.q + static_cast<ptrdiff_t>(r) * b.qr;
      for (size_t j = 0, i = r * G; j < G; ++j, ++i)
        q[j] = !keyed || lo[i] != kMissing ? place_of(i, b.r0 + r) : kNaN;
    }
    return;
  }
  put_outputs<Val>(b, place_of);
}

// -0 and +0 are equal values: one key for both in a block of float keys
// (`reversed`: keys read as ~key).
[[gnu::always_inline]] inline void replace_key(int64_t* K, size_t n, int64_t from, int64_t to) {
  for (size_t i = 0; i < n; ++i) K[i] = K[i] == from ? to : K[i];
}
#if defined(__x86_64__) && defined(__GNUC__)
// (64-bit comparisons of vectors need more than the baseline's SSE2)
[[gnu::target("avx2")]] void replace_key_avx2(int64_t* K, size_t n, int64_t from, int64_t to) {
  replace_key(K, n, from, to);
}
[[gnu::target(VX_AVX512)]] void replace_key_avx512(int64_t* K, size_t n, int64_t from, int64_t to) {
  const __m512i f = _mm512_set1_epi64(from), t = _mm512_set1_epi64(to);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i k = _mm512_loadu_si512(K + i);
    _mm512_mask_storeu_epi64(K + i, _mm512_cmpeq_epi64_mask(k, f), t);
  }
  if (i < n) {
    const __mmask8 m = __mmask8((1u << (n - i)) - 1);
    _mm512_mask_storeu_epi64(K + i, _mm512_mask_cmpeq_epi64_mask(m, _mm512_maskz_loadu_epi64(m, K + i), f), t);
  }
}
#endif
}  // namespace
// (for the keys read a cell at a time: contiguous doubles add 0 as they are keyed)
void merge_zero_keys(int64_t* K, size_t n, bool rev) {
  const int64_t neg0 = rev ? ~float_key(-0.0) : float_key(-0.0);
  const int64_t pos0 = rev ? ~float_key(0.0) : float_key(0.0);
#if defined(__x86_64__) && defined(__GNUC__)
  if (simd::has_avx512()) return replace_key_avx512(K, n, neg0, pos0);
  if (simd::has_avx2()) return replace_key_avx2(K, n, neg0, pos0);
#endif
  replace_key(K, n, neg0, pos0);
}
namespace {

void extremes_run(const Block& b, const void* arg, Scratch& sc) {
  const Extreme mode = *static_cast<const Extreme*>(arg);
  with_key_types(b, [&]<Validity Val, KeyKind Kind>() { finish_extremes<Val, Kind>(b, mode, sc); });
}

// Extremes need no long stretches to amortise anything but their lookback:
// about 64K keys per stretch, at least 8 windows long, up to 256 lanes (in
// multiples of 8).
size_t extremes_lanes(size_t w) { return std::clamp<size_t>((size_t{1} << 16) / (9 * w), 8, 256) / 8 * 8; }
size_t extremes_rows(size_t w, size_t G) { return std::max<size_t>(9 * w, (size_t{1} << 16) / G); }

// ---------------------------------------------------------------- rank

// Windows up to this long are ranked by comparing the newest value with the
// others directly: a vectorised loop of two comparisons a value, faster than
// sorting and counting up to a few hundred values.
inline constexpr size_t kRankDirect = 256;

// A set of places 0 .. n - 1 (a bit each) that counts its members below a
// place: the bits of a place's word, the counts of the words before it in
// its group of 8 words, and the counts of the groups before (sums of short
// arrays with no dependence from one term to the next); a change touches
// one word and two counts.  The groups' counts are summed in full, so a set
// of n places costs n / 512 additions a count: the stretches that use it
// hold a few tens of thousands of places at most (kRankRows).
struct PlaceSet {
  uint64_t* bits;
  uint16_t* word_count;   // members of each word
  uint32_t* group_count;  // members of each group of 8 words
  uint32_t groups;
  void init(size_t n, Scratch& sc) {
    const size_t words = (n / 512 + 1) * 8;
    groups = static_cast<uint32_t>(words / 8);
    bits = reinterpret_cast<uint64_t*>(Scratch::get(sc.i64[0], words));
    word_count = reinterpret_cast<uint16_t*>(Scratch::get(sc.u32[0], words / 2));
    group_count = Scratch::get(sc.u32[1], groups);
    std::fill(bits, bits + words, 0);
    std::fill(word_count, word_count + words, 0);
    std::fill(group_count, group_count + groups, 0);
  }
  [[gnu::always_inline]] void add(uint32_t c) {
    bits[c >> 6] |= uint64_t{1} << (c & 63);
    ++word_count[c >> 6];
    ++group_count[c >> 9];
  }
  [[gnu::always_inline]] void take(uint32_t c) {
    bits[c >> 6] &= ~(uint64_t{1} << (c & 63));
    --word_count[c >> 6];
    --group_count[c >> 9];
  }
  // (whole arrays summed under a mask: the loops' lengths do not depend on
  // the place, so no branch does)
  [[gnu::always_inline]] uint32_t below(uint32_t c) const {
    uint32_t n = static_cast<uint32_t>(std::popcount(bits[c >> 6] & ((uint64_t{1} << (c & 63)) - 1)));
    const uint16_t* wc = word_count + ((c >> 9) << 3);
    const uint32_t ew = (c >> 6) & 7, eg = c >> 9;
    uint32_t m = 0;
    for (uint32_t k = 0; k < 8; ++k) m += k < ew ? wc[k] : 0u;
    for (uint32_t g = 0; g < groups; ++g) m += g < eg ? group_count[g] : 0u;
    return n + m;
  }
};

// Sorts the n rows of a stretch by their keys, ties in row order: a least
// significant digit radix sort, 11 bits a pass, skipping the digits that all
// keys share.  k (keys in unsigned order) and r go in; k2, r2 are as long;
// the sorted rows come back in r or r2.
[[gnu::always_inline]] inline uint32_t* radix_sort(uint64_t* k, uint32_t* r, uint64_t* k2, uint32_t* r2, size_t n,
                                                   uint32_t* hist /* 2048 */) {
  constexpr int kBits = 11;
  constexpr uint64_t kMask = (1u << kBits) - 1;
  uint64_t differ = 0;
  for (size_t i = 1; i < n; ++i) differ |= k[i] ^ k[0];
  for (int shift = 0; shift < 64; shift += kBits) {
    if (((differ >> shift) & kMask) == 0) continue;  // one digit for all
    std::fill(hist, hist + (kMask + 1), 0);
    for (size_t i = 0; i < n; ++i) ++hist[(k[i] >> shift) & kMask];
    uint32_t sum = 0;
    for (size_t c = 0; c <= kMask; ++c) {
      const uint32_t t = hist[c];
      hist[c] = sum;
      sum += t;
    }
    for (size_t i = 0; i < n; ++i) {
      const uint32_t at = hist[(k[i] >> shift) & kMask]++;
      k2[at] = k[i];
      r2[at] = r[i];
    }
    std::swap(k, k2);
    std::swap(r, r2);
  }
  return r;
}

// The rank of the newest value among the window's valid values, equal
// values sharing the mean of their ranks: rank = (smaller) + 1 + (equal
// older) / 2; pct divides by the window's count.  A missing newest value
// has no rank.
//
// Short windows compare the newest value with the others.  Long ones, in
// O(log w) a value: the valid values of the stretch get places 0 .. u - 1
// in the order of (key, row) (one radix sort of the stretch), so every
// value has a place of its own and equal keys sit side by side; the window
// is a PlaceSet of places, the smaller values are the members below the
// first place of the newest key, the equal ones the members among that
// key's places.
// The values of v[0 .. e) below y and not above it, added to less and le
// (NaN is neither).  The vector form takes 8 values a turn with two sets of
// counters: a loop of one pack a turn is so short that where the linker
// happens to place it (across a 32-byte fetch block or not) changed its
// speed by a quarter.
template <int W, class T>
[[gnu::always_inline]] inline void count_around(const T* v, size_t e, T y, size_t& less, size_t& le) {
  size_t i = 0;
  if constexpr (W > 1) {
    using C = vx::Count<T, W>;
    const Pack<T, W> yy = vx::splat<T, W>(y);
    C l0{}, l1{}, q0{}, q1{};
    for (; i + 2 * W <= e; i += 2 * W) {
      const Pack<T, W> a = vx::load<T, W>(v + i), c = vx::load<T, W>(v + i + W);
      l0 -= a < yy;
      q0 -= a <= yy;
      l1 -= c < yy;
      q1 -= c <= yy;
    }
    const C l = l0 + l1, q = q0 + q1;
    for (int k = 0; k < W; ++k) less += static_cast<size_t>(l[k]), le += static_cast<size_t>(q[k]);
  }
  for (; i < e; ++i) less += v[i] < y, le += v[i] <= y;
}

template <int W>
[[gnu::always_inline]] inline void rank_lane_body(const Block& b, size_t j, bool pct, Scratch& sc) {
  const size_t G = b.G, w = b.w, R = b.R;
  const int64_t* K = b.K;
  auto key = [&](size_t r) { return K[r * G + j]; };
  double* q = b.q + static_cast<ptrdiff_t>(j) * b.qj;
  const double minp = static_cast<double>(b.minp);
  auto put = [&](size_t r, size_t less, size_t eq, size_t count) {
    const double n = static_cast<double>(count);
    const double rank = static_cast<double>(less) + 1.0 + (static_cast<double>(eq) - 1.0) * 0.5;
    q[static_cast<ptrdiff_t>(r - b.r0) * b.qr] = n < minp ? kNaN : pct ? rank / n : rank;
  };
  if (w <= kRankDirect) {
    // the window's count of valid values runs along; per value, the older
    // values that are smaller and that are not greater (missing keys are
    // greater than every valid one, except in Bytes mode)
    // a lane of float keys in windows of more than about 100 values
    // compares as doubles (faster comparisons that pay for the conversion);
    // a missing value is NaN, neither smaller than nor equal to anything
    double* vals = nullptr;
    if (G == 1 && b.kind == KeyKind::Float && b.val == Validity::Key && w > 96) {
      vals = reinterpret_cast<double*>(Scratch::get(sc.i64[1], R));
      float_values(K, R, 0, vals);
    }
    size_t count = 0;
    for (size_t r = 0; r < b.r0; ++r) count += b.valid(r, j);
    for (size_t r = b.r0; r < R; ++r) {
      if (r > b.r0 && r >= w) count -= b.valid(r - w, j);
      if (!b.valid(r, j)) {
        q[static_cast<ptrdiff_t>(r - b.r0) * b.qr] = kNaN;
        continue;
      }
      ++count;
      const int64_t x = key(r);
      size_t less = 0, le = 1;
      const size_t first = r + 1 >= w ? r + 1 - w : 0;
      if (b.val == Validity::Bytes) {
        for (size_t i = first; i < r; ++i)
          if (b.valid(i, j)) less += key(i) < x, le += key(i) <= x;
      } else if (G == 1 && vals) {
        count_around<W>(vals + first, r - first, vals[r], less, le);
      } else if (G == 1) {
        count_around<W>(K + first, r - first, x, less, le);
      } else {
        for (size_t i = first; i < r; ++i) less += key(i) < x, le += key(i) <= x;
      }
      put(r, less, le - less, count);
    }
    return;
  }
  uint64_t* k1 = reinterpret_cast<uint64_t*>(Scratch::get(sc.i64[1], 2 * R));
  uint64_t* k2 = k1 + R;
  uint32_t* order = Scratch::get(sc.u32[2], 2 * R + 2048);
  uint32_t* r2 = order + R;
  uint32_t* hist = r2 + R;
  size_t u = 0;
  for (size_t r = 0; r < R; ++r)
    if (b.valid(r, j)) {
      k1[u] = static_cast<uint64_t>(key(r)) ^ static_cast<uint64_t>(kSignBit);
      order[u++] = static_cast<uint32_t>(r);
    }
  const uint64_t* sorted = k1;
  if (u) {
    uint32_t* const r1 = order;
    order = radix_sort(k1, order, k2, r2, u, hist);
    sorted = order == r1 ? k1 : k2;
  }
  constexpr uint32_t kNone = UINT32_MAX;
  uint32_t* place = Scratch::get(sc.u32[3], 3 * R + 2);  // the place of a row, kNone for missing values
  uint32_t* group = place + R;                           // the first place of a place's key
  uint32_t* group_end = group + u + 1;                   // one past its last
  std::fill(place, place + R, kNone);
  for (size_t i = 0; i < u; ++i) {
    place[order[i]] = static_cast<uint32_t>(i);
    group[i] = i > 0 && sorted[i] == sorted[i - 1] ? group[i - 1] : static_cast<uint32_t>(i);
  }
  for (size_t i = u; i-- > 0;)
    group_end[i] = i + 1 < u && group[i + 1] == group[i] ? group_end[i + 1] : static_cast<uint32_t>(i + 1);
  PlaceSet set;
  set.init(u, sc);
  size_t count = 0;
  for (size_t r = 0; r < b.r0; ++r)
    if (const uint32_t c = place[r]; c != kNone) set.add(c), ++count;
  for (size_t r = b.r0; r < R; ++r) {
    if (r > b.r0 && r >= w)
      if (const uint32_t c = place[r - w]; c != kNone) set.take(c), --count;
    const uint32_t c = place[r];
    if (c == kNone) {
      q[static_cast<ptrdiff_t>(r - b.r0) * b.qr] = kNaN;
      continue;
    }
    set.add(c);
    ++count;
    const uint32_t g0 = group[c], g1 = group_end[c];
    const uint32_t less = set.below(g0);
    put(r, less, g1 - g0 == 1 ? 1 : set.below(g1) - less, count);
  }
}

void rank_lane(const Block& b, size_t j, bool pct, Scratch& sc) { rank_lane_body<1>(b, j, pct, sc); }
#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2,popcnt")]] void rank_lane_avx2(const Block& b, size_t j, bool pct, Scratch& sc) {
  rank_lane_body<4>(b, j, pct, sc);
}

// A window's rank of its newest value from the older values below it
// (`less`) and not above it (`le`), among `count` valid ones (the newest
// included): NaN for a missing newest value or fewer than minp.
[[gnu::always_inline]] inline double window_rank(int64_t less, int64_t le, int64_t count, bool okx, double minp,
                                                 bool pct) {
  const double n = static_cast<double>(count);
  const double rank = static_cast<double>(less) + 1.0 + static_cast<double>(le - less) * 0.5;
  return !okx || n < minp ? kNaN : pct ? rank / n : rank;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four ranks as window_rank gives them, in one pack: the same operations
// slot by slot (counts of at most w convert exactly).  (One by one, their
// conversions, branches and stores took half of ts_rank(2) over 1e3 values.)
[[gnu::target("avx2"), gnu::always_inline]] inline Pack<double, 4> ranks_of_four(Pack<int64_t, 4> less,
                                                                               Pack<int64_t, 4> le,
                                                                               Pack<int64_t, 4> count,
                                                                               Pack<int64_t, 4> okx, double minp,
                                                                               bool pct) {
  using D = Pack<double, 4>;
  const D n = vx::count_to_f64<4>(count);
  const D rank = (vx::count_to_f64<4>(less) + 1.0) + vx::count_to_f64<4>(le - less) * 0.5;
  return vx::select((okx == Pack<int64_t, 4>{}) | (n < vx::splat<double, 4>(minp)), vx::splat<double, 4>(kNaN),
                    pct ? rank / n : rank);
}
#endif

// Four neighbouring lanes j .. j + 3 of a stretch in direct mode, their
// keys side by side in every row: each row's keys are compared with the
// older ones of their windows in all four lanes at once (a missing key is
// kMissing, above every valid one; counts as rank_lane_body's).
[[gnu::target("avx2")]] void rank_four_avx2(const Block& b, size_t j, bool pct) {
  using P = Pack<int64_t, 4>;
  const size_t G = b.G, w = b.w, R = b.R;
  const int64_t* K = b.K + j;
  const P miss = vx::splat<int64_t, 4>(kMissing);
  const bool all = b.val == Validity::All;
  auto ok = [&](P k) __attribute__((always_inline)) { return all ? k == k : k != miss; };
  const double minp = static_cast<double>(b.minp);
  P count{};
  for (size_t r = 0; r < b.r0; ++r) count -= ok(vx::load<int64_t, 4>(K + r * G));
  for (size_t r = b.r0; r < R; ++r) {
    if (r > b.r0 && r >= w) count += ok(vx::load<int64_t, 4>(K + (r - w) * G));
    const P x = vx::load<int64_t, 4>(K + r * G);
    const P okx = ok(x);
    count -= okx;
    P less{}, le{};
    for (size_t i = r + 1 >= w ? r + 1 - w : 0; i < r; ++i) {
      const P k = vx::load<int64_t, 4>(K + i * G);
      less -= k < x;
      le -= k <= x;
    }
    const Pack<double, 4> v = ranks_of_four(less, le, count, okx, minp, pct);
    double* q = b.q + static_cast<ptrdiff_t>(j) * b.qj + static_cast<ptrdiff_t>(r - b.r0) * b.qr;
    if (b.qj == 1) {
      vx::store<double, 4>(q, v);
    } else {
      for (int t = 0; t < 4; ++t) q[static_cast<ptrdiff_t>(t) * b.qj] = v[t];
    }
  }
}
#endif

// Windows of one lane up to this long are ranked four positions at a time
// (rank_positions_avx2): each window's own w - 1 comparisons and its count,
// no state running from one position to the next (at 128 the two ways cost
// the same).
inline constexpr size_t kRankAcross = 96;

// One lane (G = 1) of a stretch, four neighbouring positions at a time: the
// keys of rows r .. r + 3 against those d rows back for d = 1 .. w - 1, the
// valid ones among them counted alongside (missing keys compare as
// rank_four_avx2's).  Windows cut at the lane start and the last rows go
// one at a time.
[[gnu::target("avx2")]] void rank_positions_avx2(const Block& b, bool pct) {
  using P = Pack<int64_t, 4>;
  const size_t w = b.w, R = b.R, r0 = b.r0;
  const int64_t* K = b.K;
  const P miss = vx::splat<int64_t, 4>(kMissing);
  const bool all = b.val == Validity::All;
  auto ok = [&](P k) __attribute__((always_inline)) { return all ? k == k : k != miss; };
  auto valid = [&](int64_t k) { return all || k != kMissing; };
  const double minp = static_cast<double>(b.minp);
  auto put = [&](size_t r, int64_t less, int64_t le, int64_t count, bool okx) {
    b.q[static_cast<ptrdiff_t>(r - r0) * b.qr] = window_rank(less, le, count, okx, minp, pct);
  };
  auto one = [&](size_t r) {
    const int64_t x = K[r];
    int64_t less = 0, le = 0, count = valid(x);
    for (size_t i = r + 1 >= w ? r + 1 - w : 0; i < r; ++i) less += K[i] < x, le += K[i] <= x, count += valid(K[i]);
    put(r, less, le, count, valid(x));
  };
  size_t r = r0;
  for (; r < R && r + 1 < w; ++r) one(r);
  for (; r + 4 <= R; r += 4) {
    const P x = vx::load<int64_t, 4>(K + r);
    const P okx = ok(x);
    P less{}, le{}, count = -okx;
    for (size_t d = 1; d < w; ++d) {
      const P k = vx::load<int64_t, 4>(K + r - d);
      less -= k < x;
      le -= k <= x;
      count -= ok(k);
    }
    const Pack<double, 4> v = ranks_of_four(less, le, count, okx, minp, pct);
    double* q = b.q + static_cast<ptrdiff_t>(r - r0) * b.qr;
    if (b.qr == 1) {
      vx::store<double, 4>(q, v);
    } else {
      for (int t = 0; t < 4; ++t) q[static_cast<ptrdiff_t>(t) * b.qr] = v[t];
    }
  }
  for (; r < R; ++r) one(r);
}

void rank_run(const Block& b, const void* arg, Scratch& sc) {
  const bool pct = *static_cast<const bool*>(arg);
  auto f = &rank_lane;
  size_t j = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (simd::has_avx2()) {
    f = &rank_lane_avx2;
    if (b.w <= kRankAcross && b.val != Validity::Bytes && b.G == 1) return rank_positions_avx2(b, pct);
    if (b.w <= kRankDirect && b.val != Validity::Bytes)
      for (; j + 4 <= b.G; j += 4) rank_four_avx2(b, j, pct);
  }
#endif
  for (; j < b.G; ++j) f(b, j, pct, sc);
}

// Ranks: a stretch's sort has a fixed cost (its digit counts), and every
// stretch re-reads w - 1 values: 16K rows, or 8 windows of outputs for
// longer windows.  (Counting in a PlaceSet costs rows / 512 additions.)
inline constexpr size_t kRankRows = size_t{1} << 14;
size_t rank_rows(size_t w, size_t) { return w <= kRankDirect ? std::max<size_t>(1024, 8 * w) : std::max(kRankRows, 9 * w); }
size_t rank_lanes(size_t w) { return std::max<size_t>(1, (size_t{1} << 18) / rank_rows(w, 1)); }

ArrOk extremes(const ArrOk& arr, const RollingArgs& r, Extreme mode) {
  const bool reversed = mode == Extreme::Max || mode == Extreme::ArgMax;
  // a position ties -0 with +0 (the newest of equal extremes), as ranks do;
  // the extremes' values keep their sign
  const bool zeros = mode == Extreme::ArgMin || mode == Extreme::ArgMax;
  return roll_order(arr, r, OrderKernel{&extremes_run, &mode, reversed, &extremes_lanes, &extremes_rows, zeros});
}

}  // namespace

}  // namespace rolling

ArrOk ts_min(const ArrOk& arr, const RollingArgs& r) { return rolling::extremes(arr, r, rolling::Extreme::Min); }
ArrOk ts_max(const ArrOk& arr, const RollingArgs& r) { return rolling::extremes(arr, r, rolling::Extreme::Max); }
ArrOk ts_argmin(const ArrOk& arr, const RollingArgs& r) {
  return rolling::extremes(arr, r, rolling::Extreme::ArgMin);
}
ArrOk ts_argmax(const ArrOk& arr, const RollingArgs& r) {
  return rolling::extremes(arr, r, rolling::Extreme::ArgMax);
}
ArrOk ts_minmaxnorm(const ArrOk& arr, const RollingArgs& r) {
  return rolling::extremes(arr, r, rolling::Extreme::MinMaxNorm);
}
ArrOk ts_rank(const ArrOk& arr, const RollingArgs& r) {
  const bool pct = r.pct;
  return rolling::roll_order(arr, r, rolling::OrderKernel{&rolling::rank_run, &pct, false, &rolling::rank_lanes, &rolling::rank_rows, true});
}

}  // namespace vornix
