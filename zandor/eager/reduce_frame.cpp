// The walk of the axis reductions, compiled once for every op and element
// type: states are bytes, the arithmetic is reached through the op's kernels.
#include "reduce_frame.hpp"

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "zandor/base/apply.hpp"
#include "zandor/base/big_blocks.hpp"
#include "zandor/base/cpu.hpp"
#include "zandor/base/error.hpp"
#include "zandor/base/lane_plan.hpp"
#include "zandor/elementwise/binary.hpp"

namespace vornix::reduce {

namespace {

// States side by side, aligned for any of their fields.
class StateBuf {
 public:
  StateBuf() = default;
  StateBuf(size_t count, size_t state) : s_(state), v_(words(count, state)) {}
  std::byte* operator[](size_t i) { return reinterpret_cast<std::byte*>(v_.data()) + i * s_; }
  const std::byte* operator[](size_t i) const { return reinterpret_cast<const std::byte*>(v_.data()) + i * s_; }

 private:
  size_t s_ = 0;
  std::vector<std::max_align_t> v_;

  // More states than the machine holds (a lane of many blocks): MemoryError
  // saying how many, not the vector's bare bad_alloc.
  static size_t words(size_t count, size_t state) {
    if (state != 0 && count > big_blocks::machine_bytes() / state) throw OutOfMemory(count, state);
    return (count * state + 15) / 16;
  }
};
static_assert(alignof(std::max_align_t) >= 16);

// Scratch values of converted cells, left unset: every value is written
// before it is read (a vector cleared them all first, at each unit of work,
// where short lanes convert far fewer than the buffer holds).
class ValueBuf {
 public:
  void* get(size_t bytes) {
    const size_t need = (bytes + 15) / 16;
    if (size_ < need) {
      v_.reset(new std::max_align_t[need]);
      size_ = need;
    }
    return v_.get();
  }

 private:
  std::unique_ptr<std::max_align_t[]> v_;
  size_t size_ = 0;
};

// Offset (cells) of the first lane of outer position r.
ptrdiff_t row_offset(const Grid& g, size_t r) { return position_offset(r, g.shape, g.strides, g.shape.size() - 1); }

// Visits lanes [L0, L1) of a grid: f(L, first cell of lane L).
template <class F>
void for_lanes(const Grid& g, size_t L0, size_t L1, F&& f) {
  size_t r = L0 / g.m, j = L0 % g.m;
  const ptrdiff_t e = static_cast<ptrdiff_t>(g.elem);
  ptrdiff_t io = row_offset(g, r);
  for (size_t L = L0; L < L1; ++L) {
    f(L, g.in + (io + static_cast<ptrdiff_t>(j) * g.is) * e);
    if (++j == g.m && L + 1 < L1) {
      j = 0;
      io = row_offset(g, ++r);
    }
  }
}

// Visits lanes [L0, L1) of a grid in runs along the innermost axis:
// f(L, first cell of lane L, count), lanes L .. L + count - 1 g.is cells apart.
template <class F>
void for_runs(const Grid& g, size_t L0, size_t L1, F&& f) {
  const ptrdiff_t e = static_cast<ptrdiff_t>(g.elem);
  for (size_t L = L0; L < L1;) {
    const size_t r = L / g.m, j = L % g.m;
    const size_t count = std::min(L1 - L, g.m - j);
    f(L, g.in + (row_offset(g, r) + static_cast<ptrdiff_t>(j) * g.is) * e, count);
    L += count;
  }
}

// Lanes per call of the lane kernels on lanes of one block.
constexpr size_t kRun = 64;

// n cells of B bytes, s cells apart, copied side by side into dst (bytes,
// not convert_cells of words of that width, whose loop took 1.4 times as long).
// Four cells go out as one store of 4 B bytes: a store a cell held the copy
// to some two cycles a cell (with the loads of the same cells, 4 KiB apart
// at times, waiting on the stores).
template <size_t B>
void gather_cells(const char* p, ptrdiff_t s, size_t n, void* dst) {
  using Word = std::conditional_t<B == 8, uint64_t, uint32_t>;
  typedef Word Four __attribute__((vector_size(4 * B)));
  char* d = static_cast<char*>(dst);
  const ptrdiff_t step = s * static_cast<ptrdiff_t>(B);
  auto cell = [&](size_t i) {
    Word w;
    std::memcpy(&w, p + static_cast<ptrdiff_t>(i) * step, B);
    return w;
  };
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Four v = {cell(i), cell(i + 1), cell(i + 2), cell(i + 3)};
    std::memcpy(d + i * B, &v, sizeof v);
  }
  for (; i < n; ++i) std::memcpy(d + i * B, p + static_cast<ptrdiff_t>(i) * step, B);
}

// Cells copied side by side as they are; null for other widths.
Convert same_cells(const Cells& cells) {
  if (cells.elem == 8) return &gather_cells<8>;
  if (cells.elem == 4) return &gather_cells<4>;
  return nullptr;
}

// Lanes of a stride other than 1 and -1 walked by the kernels element by
// element take several times as long as packs over a gathered copy of each
// block (the same positions in the same partials, so the same bits): the
// copy, where the kernels have packs for the cells as they are.
Convert lane_gather(const Kernels& k, const Cells& cells, ptrdiff_t s, size_t n) {
  if (cells.conv || !k.packed_lanes || k.strided_in_place || s == 1 || s == -1 || n <= kShortLane ||
      !simd::has_avx2())
    return nullptr;
  return same_cells(cells);
}

// Block results merged in the fixed tree: the first 2^k blocks (2^k the
// largest power of two below m) on the left, the rest on the right.
void merge_tree(const Kernels& k, const void* op, const StateBuf& b, size_t first, size_t m, std::byte* out) {
  if (m == 1) {
    std::memcpy(out, b[first], k.state);
    return;
  }
  const size_t h = std::bit_floor(m - 1);
  merge_tree(k, op, b, first, h, out);
  alignas(16) std::byte right[kMaxState];
  merge_tree(k, op, b, first + h, m - h, right);
  k.merge(op, out, right);
}

}  // namespace

bool reduced_col_major(const Shape& shape, const Strides& strides) {
  const NdView<const char> outer(nullptr, shape, strides);
  if (outer.ndim() < 2) return false;
  const bool c = outer.is_c_contiguous(), f = outer.is_f_contiguous();
  if (f && !c) return true;
  if (!c && !f && outer.shape[0] > 1 && outer.strides[0] == 1) return true;
  return false;
}

AxisOut axis_out(const Shape& shape, const Strides& strides, int32_t axis) {
  AxisOut o;
  if (shape.empty()) {
    o.zero_d = true;
    return o;
  }
  const size_t a = norm_axis(axis, shape.size());
  if (shape.size() == 1) return o;  // a series reduces to an array of no axes
  Shape sh = shape;
  Strides st = strides;
  sh.erase(a);
  st.erase(a);
  o.strides = reduced_col_major(sh, st) ? f_strides(sh) : c_strides(sh);
  o.shape = std::move(sh);
  return o;
}

const char* Grid::lane(size_t L) const {
  return in + (row_offset(*this, L / m) + static_cast<ptrdiff_t>(L % m) * is) * static_cast<ptrdiff_t>(elem);
}

Grid axis_grid(const void* in, size_t elem, const Shape& shape, const Strides& strides, int32_t axis, void* out,
               size_t out_elem) {
  Grid g;
  g.in = static_cast<const char*>(in);
  g.out = static_cast<char*>(out);
  g.elem = elem;
  g.out_elem = out_elem;
  if (shape.empty()) {
    g.n = 1;
    g.s = 1;
  } else if (shape.size() == 1) {
    // a series: one lane, set up without the general case's copies
    norm_axis(axis, 1);
    g.shape.push_back(1);  // (in place: a Shape made apart and moved in stalls on its own stores)
    g.strides.push_back(0);
    g.n = shape[0];
    g.s = g.n == 0 ? 0 : strides[0];
    return g;
  } else {
    const size_t a = norm_axis(axis, shape.size());
    g.shape = shape;
    g.strides = strides;
    g.shape.erase(a);
    g.strides.erase(a);
    // the axes in output memory order
    if (reduced_col_major(g.shape, g.strides)) {
      std::reverse(g.shape.begin(), g.shape.end());
      std::reverse(g.strides.begin(), g.strides.end());
    }
    g.n = shape[a];
    g.s = strides[a];
  }
  if (g.shape.empty()) {
    g.shape = Shape{1};
    g.strides = Strides{0};
  }
  const size_t d = g.shape.size();
  g.m = g.shape[d - 1];
  g.is = g.strides[d - 1];
  g.rows = shape_size(g.shape) / std::max<size_t>(g.m, 1);
  if (g.n == 0) {
    // lanes without cells all start at `in`: no pointer is formed from a
    // base that may be null or point at nothing
    std::fill(g.strides.begin(), g.strides.end(), 0);
    g.is = 0;
    g.s = 0;
  }
  return g;
}

void fold_grid(const Kernels& k, const void* op, const Cells& cells, const Grid& g, bool par, const Ends& ends) {
  const size_t S = k.state;
  const size_t lanes = g.lanes();
  if (lanes == 0) return;
  const size_t n = g.n;
  // a fold is one light pass: below the size where the pool pays, `par`
  // walks on the caller (the blocks, and so every bit, stay the same)
  par = par && pool::worth_sharing(lanes * n, lanes * n * cells.elem);
  const Convert gather = lane_gather(k, cells, g.s, n);
  const Convert read = cells.conv ? cells.conv : gather;
  if (lanes == 1 && n <= kBlock && !read) {
    // One lane of one block read in place (a call on a short series): the
    // kernel call the walk below would make, without setting the walk up.
    alignas(16) std::byte seed1[kMaxState], one[kMaxState];
    const void* sd = ends.seed;
    size_t step = 0;
    if (ends.seed_of) {
      ends.seed_of(ends.seed_ctx, 0, 1, seed1);
      sd = seed1;
      step = S;
    }
    k.lanes(op, sd, step, g.lane(0), g.s, g.is, 1, 0, n, one);
    ends.sink(ends.ctx, g.out, one, 1);
    return;
  }
  const ptrdiff_t E = static_cast<ptrdiff_t>(cells.elem);
  const size_t nb = std::max<size_t>(1, (n + kBlock - 1) / kBlock);
  // Neighbouring strided lanes are walked row by row.
  const bool rows_ok = k.rows && (!k.rows_avx2 || simd::has_avx2());
  // Lanes closer to each other than their cells are (is != 1: the columns
  // of a strided slice) too, their rows gathered into a buffer.
  const Convert row_read = cells.conv ? cells.conv : g.is == 1 ? nullptr : same_cells(cells);
  const bool near = g.is == 1 || (row_read && std::abs(g.is) < std::abs(g.s));
  // Short lanes take packs across W lanes in the lane walk (short_lanes),
  // which keeps their partials in registers: neither rows nor copies of
  // them.  Cells the kernels read as they are, that is; converted cells are
  // converted a run of lanes at a time, position by position, so that the
  // run's lanes sit side by side.
  const bool short_packed = k.packed_lanes && n <= kShortLane && simd::has_avx2();
  const bool rowwise = rows_ok && near && !short_packed && g.s != 1 && g.s != -1 && n > 1 && g.m > 1;
  // Lanes per group of the row walk: the eight partials of a group stay in cache.
  // (eight partials: 256 KiB of state; one accumulator, read once for four
  // rows: 32 KiB, so that rows of up to 4096 doubles or 8192 floats are read
  // whole, in the order memory holds them)
  // (short lanes: their partials are set, merged and sunk, more than added
  // to, so those of a group stay in the first-level cache)
  const size_t budget = k.order_free || n < kParts * 8 ? (32 << 10) / (k.order_free ? S : kParts * S)
                                                       : (256 << 10) / (kParts * S);
  const size_t group = rowwise ? std::clamp<size_t>(budget / 8 * 8, 8, 8192) : 1;

  // Work units: a range of lanes (within one outer position for the row
  // walk) times a range of blocks.
  size_t lane_chunk;  // lanes per unit
  if (rowwise) {
    // with par, rows of at least 4 KiB each: long lanes are shared by ranges
    // of blocks instead
    lane_chunk = row_block(g.m * g.rows, par, cells.elem, 4096, group);
  } else {
    // enough elements per unit to be worth a task
    lane_chunk = par ? lanes_per_unit(n, size_t(1) << 15) : lanes;
  }
  const size_t chunks_per_row = rowwise ? (g.m + lane_chunk - 1) / lane_chunk : 0;
  const size_t lane_units = rowwise ? g.rows * chunks_per_row : (lanes + lane_chunk - 1) / lane_chunk;
  const size_t block_chunks = along_chunks(lane_units, nb, par);
  const bool split = nb > 1;

  // Block results of lanes cut into several blocks, merged afterwards.
  StateBuf blocks(split ? lanes * nb : 0, S);
  StateBuf seeds_all(split ? lanes : 0, S);
  auto out_of = [&](size_t L) { return g.out + L * g.out_elem; };
  // lanes read where they lie, by a walk from memory past the caches or not
  const auto in_place = k.lanes_far && lanes * n * cells.elem >= kFarBytes ? k.lanes_far : k.lanes;

  auto unit = [&](size_t u) {
    const size_t lu = u / block_chunks, c = u % block_chunks;
    const size_t k0 = c * nb / block_chunks, k1 = (c + 1) * nb / block_chunks;
    size_t L0, L1;
    if (rowwise) {
      const size_t r = lu / chunks_per_row, j0 = (lu % chunks_per_row) * lane_chunk;
      L0 = r * g.m + j0;
      L1 = L0 + std::min(lane_chunk, g.m - j0);
    } else {
      L0 = lu * lane_chunk;
      L1 = std::min(lanes, L0 + lane_chunk);
    }
    ValueBuf lane_values, row_values;
    alignas(16) std::byte one[kMaxState], seed1[kMaxState];
    // Lane L (first cell p, seed sd) over the unit's blocks: into `blocks`,
    // or finished when the lane is one block.
    auto lane_blocks = [&](size_t L, const char* p, const void* sd) {
      void* buf = read ? lane_values.get(std::min(n, kBlock) * cells.value) : nullptr;
      for (size_t kb = k0; kb < k1; ++kb) {
        const size_t b = kb * kBlock, e = std::min(n, b + kBlock);
        void* dst = split ? static_cast<void*>(blocks[L * nb + kb]) : one;
        if (!read) {
          in_place(op, sd, 0, p, g.s, 0, 1, b, e, dst);
        } else {
          read(p + static_cast<ptrdiff_t>(b) * g.s * E, g.s, e - b, buf);
          k.lanes(op, sd, 0, buf, 1, 0, 1, 0, e - b, dst);
        }
      }
      if (!split)
        ends.sink(ends.ctx, out_of(L), one, 1);
      else if (k0 == 0)
        std::memcpy(seeds_all[L], sd, S);
    };
    auto seed_of_one = [&](size_t L) -> const void* {
      if (!ends.seed_of) return ends.seed;
      ends.seed_of(ends.seed_ctx, L, 1, seed1);
      return seed1;
    };

    if (rowwise) {
      const size_t b = L1 - L0, full = b / k.rows_w * k.rows_w;
      StateBuf seeds(b, S), res(full, S);
      if (ends.seed_of)
        ends.seed_of(ends.seed_ctx, L0, b, seeds[0]);
      else
        for (size_t j = 0; j < b; ++j) std::memcpy(seeds[j], ends.seed, S);
      const char* p0 = g.lane(L0);
      if (full > 0) {
        RowSource src;
        src.p = p0;
        src.s = g.s;
        src.elem = cells.elem;
        src.is = g.is;
        src.conv = row_read;
        if (row_read) {
          // rows of converted values, about 256 KiB of them at a time
          // (no more rows than the lanes have)
          src.chunk = std::min(std::clamp<size_t>((32768 / full) / 8 * 8, 8, kBlock), (n + 7) / 8 * 8);
          src.buf = row_values.get(src.chunk * full * cells.value);
          src.in_place = !cells.conv;
        }
        for (size_t kb = k0; kb < k1; ++kb) {
          const size_t r0 = kb * kBlock, r1 = std::min(n, r0 + kBlock);
          k.rows(op, seeds[0], src, full, r0, r1, res[0]);
          if (!split) {
            ends.sink(ends.ctx, out_of(L0), res[0], full);
          } else {
            for (size_t j = 0; j < full; ++j) std::memcpy(blocks[(L0 + j) * nb + kb], res[j], S);
          }
        }
        if (split && k0 == 0)
          for (size_t j = 0; j < full; ++j) std::memcpy(seeds_all[L0 + j], seeds[j], S);
      }
      // lanes beyond the last whole pack, one by one
      for (size_t j = full; j < b; ++j) lane_blocks(L0 + j, p0 + static_cast<ptrdiff_t>(j) * g.is * E, seeds[j]);
      return;
    }
    const bool convert_runs = cells.conv && short_packed;
    // (the kernels finish short lanes' packs themselves where they can)
    const auto fold_run = short_packed && ends.own_finish && k.short_finished ? k.short_finished : nullptr;
    const bool centred_in_run = fold_run && ends.first_valid_seeds;
    if (split || (read && !convert_runs)) {
      for_lanes(g, L0, L1, [&](size_t L, const char* p) { lane_blocks(L, p, seed_of_one(L)); });
      return;
    }
    // Short lanes go to the kernels a run at a time.
    StateBuf run_seeds(ends.seed_of ? kRun : 0, S), run_res(kRun, S);
    void* run_values = convert_runs ? lane_values.get(kRun * n * cells.value) : nullptr;
    for_runs(g, L0, L1, [&](size_t L, const char* p, size_t count) {
      for (size_t c0 = 0; c0 < count; c0 += kRun) {
        const size_t cnt = std::min(kRun, count - c0);
        const void* sd = ends.seed;
        size_t step = 0;
        if (centred_in_run) {
          sd = nullptr;
        } else if (ends.seed_of) {
          ends.seed_of(ends.seed_ctx, L + c0, cnt, run_seeds[0]);
          sd = run_seeds[0];
          step = S;
        }
        const char* first = p + static_cast<ptrdiff_t>(c0) * g.is * E;
        char* dst = fold_run ? out_of(L + c0) : static_cast<char*>(static_cast<void*>(run_res[0]));
        auto lanes = fold_run ? fold_run : k.lanes;
        if (convert_runs && g.s == 1 && g.is == static_cast<ptrdiff_t>(n)) {
          // lanes back to back (rows of a C-order matrix): one stretch
          cells.conv(first, 1, cnt * n, run_values);
          lanes(op, sd, step, run_values, 1, static_cast<ptrdiff_t>(n), cnt, 0, n, dst);
        } else if (convert_runs) {
          // position i of the run's lanes into row i of the buffer
          char* rows = static_cast<char*>(run_values);
          for (size_t i = 0; i < n; ++i)
            cells.conv(first + static_cast<ptrdiff_t>(i) * g.s * E, g.is, cnt, rows + i * cnt * cells.value);
          lanes(op, sd, step, rows, static_cast<ptrdiff_t>(cnt), 1, cnt, 0, n, dst);
        } else {
          lanes(op, sd, step, first, g.s, g.is, cnt, 0, n, dst);
        }
        if (!fold_run) ends.sink(ends.ctx, out_of(L + c0), run_res[0], cnt);
      }
    });
  };
  const size_t units = lane_units * block_chunks;
  for_each_lane_index(units, par && units > 1, unit);
  if (!split) return;
  // Merge the block results of every lane by the fixed tree.
  const size_t per = lanes_per_unit(nb, 4096);
  const size_t tasks = (lanes + per - 1) / per;
  for_each_lane_index(tasks, par && tasks > 1, [&](size_t t) {
    const size_t L0 = t * per, L1 = std::min(lanes, L0 + per);
    alignas(16) std::byte st[kMaxState];
    for (size_t L = L0; L < L1; ++L) {
      merge_tree(k, op, blocks, L * nb, nb, st);
      ends.sink(ends.ctx, out_of(L), st, 1);
    }
  });
}

template <class Out>
ArrOk alloc_out(const AxisOut& ao, char** data) {
  // (a series reduces to an array of no axes too: no layout to copy)
  NdArray<Out> out = ao.zero_d || ao.shape.empty() ? NdArray<Out>::scalar(Out{})
                                                   : NdArray<Out>::with_layout(ao.shape, ao.strides, 0);
  *data = reinterpret_cast<char*>(out.data());
  return ArrOk(std::move(out));
}
// every numeric type (the outputs of the reductions), instantiated here
template ArrOk alloc_out<uint64_t>(const AxisOut&, char**);
template ArrOk alloc_out<Opt<uint64_t>>(const AxisOut&, char**);
template ArrOk alloc_out<float>(const AxisOut&, char**);
template ArrOk alloc_out<double>(const AxisOut&, char**);
template ArrOk alloc_out<int32_t>(const AxisOut&, char**);
template ArrOk alloc_out<int64_t>(const AxisOut&, char**);
template ArrOk alloc_out<Opt<double>>(const AxisOut&, char**);
template ArrOk alloc_out<Opt<float>>(const AxisOut&, char**);
template ArrOk alloc_out<Opt<int32_t>>(const AxisOut&, char**);
template ArrOk alloc_out<Opt<int64_t>>(const AxisOut&, char**);
static_assert(list_size_v<NumericTypes> == 10, "an output type for every numeric type above");

Input numeric_input(const ArrOk& arr) {
  return dispatch<NumericTypes>(arr, []<class T>(const ArbArray<T>& a) {
    // member by member: a braced Input is cleared whole first (its inline shapes too)
    Input in;
    in.ptr = reinterpret_cast<const char*>(a.first_cell());
    in.shape = a.shape();
    in.strides = a.strides();
    in.elem = sizeof(T);
    in.type = type_pos<T, NumericTypes>;
    return in;
  });
}

void fold_into(const Input& in, int32_t axis, bool par, const Fold& f, char* out) {
  const Grid g = axis_grid(in.ptr, f.cells.elem, in.shape, in.strides, axis, out, f.out_elem);
  Ends ends;
  ends.seed = f.seed;
  ends.sink = f.sink;
  ends.ctx = f.fin;
  ends.own_finish = f.own_finish;
  fold_grid(*f.k, f.acc, f.cells, g, par, ends);
}

ArrOk reduce_input(const Input& in, int32_t axis, bool par, const Fold& f) {
  if (in.shape.size() == 1 && in.shape[0] <= kBlock) {
    // A series of one block read in place (a call on a short series): the
    // kernel call of fold_grid's one-lane case, without the output's axes
    // and the grid worked out first (about a third of a call on 10 values).
    norm_axis(axis, 1);
    const size_t n = in.shape[0];
    const ptrdiff_t s = n == 0 ? 0 : in.strides[0];
    if (!f.cells.conv && !lane_gather(*f.k, f.cells, s, n)) {
      char* data = nullptr;
      ArrOk out = f.alloc(AxisOut{}, &data);
      alignas(16) std::byte one[kMaxState];
      f.k->lanes(f.acc, f.seed, 0, in.ptr, s, 0, 1, 0, n, one);
      f.sink(f.fin, data, one, 1);
      return out;
    }
  }
  const AxisOut ao = axis_out(in.shape, in.strides, axis);
  char* data = nullptr;
  ArrOk out = f.alloc(ao, &data);
  if (ao.size() > 0) fold_into(in, axis, par, f, data);
  return out;
}

ArrOk scan_input(const Input& in, int32_t axis, bool par, const Scan& f) {
  const AxisOut ao = axis_out(in.shape, in.strides, axis);
  char* data = nullptr;
  ArrOk out = f.alloc(ao, &data);
  if (ao.size() > 0) scan_grid(axis_grid(in.ptr, in.elem, in.shape, in.strides, axis, data, f.out_elem), par, f.f);
  return out;
}

void scan_grid(const Grid& g, bool par, RunFn f) {
  const size_t lanes = g.lanes();
  par = par && pool::worth_sharing(lanes * g.n, lanes * g.n * g.elem);  // as in fold_grid
  const size_t per = lanes_per_unit(g.n, 4096);
  const size_t tasks = (lanes + per - 1) / per;
  for_each_lane_index(tasks, par && tasks > 1, [&](size_t t) {
    const size_t L0 = t * per, L1 = std::min(lanes, L0 + per);
    for_runs(g, L0, L1,
             [&](size_t L, const char* p, size_t count) { f(p, g.n, g.s, g.is, count, g.out + L * g.out_elem); });
  });
}

// ---------------------------------------------------------------- two inputs

namespace {

template <class T>
const double* load_tile(const TileAt& at, double* dst) {
  const T* p = reinterpret_cast<const T*>(at.base) + static_cast<ptrdiff_t>(at.i0) * at.ls;
  const size_t nr = at.nr;
  if (at.ng == 1) {
    if constexpr (std::is_same_v<T, double>)
      if (at.ls == 1) return p;
    if (at.ls == 1)
      for (size_t r = 0; r < nr; ++r) dst[r] = static_cast<double>(p[r]);
    else
      for (size_t r = 0; r < nr; ++r) dst[r] = static_cast<double>(p[static_cast<ptrdiff_t>(r) * at.ls]);
    return dst;
  }
  for (size_t r = 0; r < nr; ++r) {
    const T* row = p + static_cast<ptrdiff_t>(r) * at.ls;
    double* d = dst + residue_row(r, nr) * at.ng;
    if (std::is_same_v<T, double> && at.gs == 1)
      std::memcpy(d, row, at.ng * sizeof(double));  // the library's widest copy
    else if (at.gs == 1)
      for (size_t g = 0; g < at.ng; ++g) d[g] = static_cast<double>(row[g]);
    else
      for (size_t g = 0; g < at.ng; ++g) d[g] = static_cast<double>(row[static_cast<ptrdiff_t>(g) * at.gs]);
  }
  return dst;
}


PairInput pair_input(const ArrOk& arr) {
  return dispatch<PairTypes>(arr, []<class T>(const ArbArray<T>& a) {
    const NdView<const T> v = a.view();
    return PairInput{reinterpret_cast<const char*>(v.ptr), v.shape, v.strides, sizeof(T), type_pos<T, PairTypes>};
  });
}

}  // namespace

PairTile PairLane::block(size_t i0, size_t nr, double* bx, double* by) const {
  PairTile t;
  t.x = kTileLoads[a.type](TileAt{a.p, a.s, 0, i0, nr, 1}, bx);
  t.y = kTileLoads[b.type](TileAt{b.p, b.s, 0, i0, nr, 1}, by);
  t.nr = nr;
  return t;
}

PairWalk pair_walk(const ArrOk& a_arr, const ArrOk& b_arr, int32_t axis, bool whole) {
  PairWalk w;
  PairInput &A = w.a, &B = w.b;
  A = pair_input(a_arr);
  B = pair_input(b_arr);
  if (A.shape != B.shape) {
    auto common = broadcast_shapes(A.shape, B.shape);
    if (!common) shapes_do_not_broadcast("IncompatibleShape in co_broadcast", A.shape, B.shape);
    if (!shape_count_fits(*common)) throw StrError("IncompatibleShape in broadcast_with");
    for (PairInput* s : {&A, &B}) {
      auto v = NdView<const char>(s->ptr, s->shape, s->strides).broadcast_to(*common);
      if (!v) throw StrError("IncompatibleShape in broadcast_with");
      s->shape = v->shape;
      s->strides = v->strides;
    }
  }
  const Shape& shape = A.shape;
  const size_t nd = shape.size();
  const size_t ax = nd == 0 ? 0 : norm_axis(axis, nd);
  if (nd < 2) {
    w.out = NdArray<double>::uninit(nd == 0 ? Shape{} : remove_axis(shape, ax));
  } else {
    // laid out as an element-wise result of the two inputs' lane starts
    const Shape starts = remove_axis(shape, ax);
    Strides sa = A.strides, sb = B.strides;
    sa.erase(ax);
    sb.erase(ax);
    const Order order = result_order(NdView<const char>(A.ptr, starts, sa), NdView<const char>(B.ptr, starts, sb));
    w.out = alloc_in_order<double>(starts, order);
    if (order == Order::F) {
      w.out_c = false;
      w.os = w.out.view.strides;
      w.os.insert(ax, 0);
    }
  }
  w.o = w.out.data();
  w.n = nd == 0 ? 1 : shape[ax];
  const size_t lanes = w.out.size();
  if (lanes == 0) return w;
  if (w.n < 2) {  // fewer than two pairs in every lane
    std::fill_n(w.o, lanes, std::numeric_limits<double>::quiet_NaN());
    return w;
  }
  // Neighbouring lanes are read a row at a time along the last axis besides
  // the lane axis (the output's rows), so the outputs of a group are a run.
  w.plan = LanePlan(shape, ax, whole ? nd : tile_side_axis(shape, ax, {&A.strides, &B.strides}));
  const bool rows = w.plan.rows();
  w.per = rows ? kPairRow : 1;
  w.groups = (w.plan.m + w.per - 1) / w.per;
  w.units = (rows ? w.plan.others : w.plan.lanes) * w.groups;
  w.la = A.strides[ax];
  w.lb = B.strides[ax];
  if (rows) {
    w.ra = A.strides[w.plan.side];
    w.rb = B.strides[w.plan.side];
    if (!w.out_c) w.og = w.os[w.plan.side];
  }
  return w;
}

const TileLoad kTileLoads[4] = {&load_tile<float>, &load_tile<double>, &load_tile<int32_t>, &load_tile<int64_t>};
static_assert(list_size_v<PairTypes> == 4);

}  // namespace vornix::reduce
