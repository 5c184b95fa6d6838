// The cast of whole arrays: the readers (one per source type), the walk, and
// the writers of every target type (see cast_impl.hpp).
#include <algorithm>

#include "cast_impl.hpp"

namespace vornix::cast_impl {

namespace {

// n cells from p (stride in elements) into `vals`, marking missing cells in
// `missing` (nullable sources only); returns whether any cell was missing.
using Reader = bool (*)(const void* p, ptrdiff_t stride, size_t n, void* vals, uint8_t* missing);

// How each source type is read: the kind of its block and what its missing cells become.
template <class S>
struct Rule;
// A source type without a miss member must be one that is_nullable_v rejects: source_of reads
// R::miss only behind that test, so a nullable type added here has to name its rule.
template <> struct Rule<bool> { using V = int64_t; };
template <> struct Rule<int32_t> { using V = int64_t; };
template <> struct Rule<int64_t> { using V = int64_t; };
template <> struct Rule<uint64_t> { using V = uint64_t; };
template <> struct Rule<float> { using V = float; static constexpr Miss miss = Miss::Float; };
template <> struct Rule<double> { using V = double; static constexpr Miss miss = Miss::Float; };
template <> struct Rule<std::string> { using V = std::string_view; };
template <> struct Rule<std::string_view> { using V = std::string_view; };
template <> struct Rule<OptDateTime> { using V = int64_t; static constexpr Miss miss = Miss::DateTime; };
template <> struct Rule<TimeDelta> { using V = int64_t; static constexpr Miss miss = Miss::TimeDelta; };
template <> struct Rule<Opt<uint64_t>> { using V = uint64_t; static constexpr Miss miss = Miss::OptUsize; };
template <> struct Rule<Opt<double>> { using V = double; static constexpr Miss miss = Miss::OptFloat; };
template <> struct Rule<Opt<float>> { using V = float; static constexpr Miss miss = Miss::OptFloat; };
template <> struct Rule<Opt<int32_t>> { using V = int64_t; static constexpr Miss miss = Miss::OptI32; };
template <> struct Rule<Opt<int64_t>> { using V = int64_t; static constexpr Miss miss = Miss::OptI64; };

// Whatever is not listed counts as Text, so a new block type needs a branch here, a size in
// kind_size and a writer at the same position in Writers.
template <class V>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<V, int64_t>) return Kind::I64;
  else if constexpr (std::is_same_v<V, uint64_t>) return Kind::U64;
  else if constexpr (std::is_same_v<V, double>) return Kind::F64;
  else if constexpr (std::is_same_v<V, float>) return Kind::F32;
  else return Kind::Text;
}

// The value of a present cell as its kind.
template <class V, class S>
inline V value_of(const S& x) {
  // Not to be called for a missing cell, which has no value to convert; read_cells tests
  // is_missing first.
  if constexpr (std::is_same_v<S, OptDateTime>) return DateTime::to_micros(x);
  else if constexpr (std::is_same_v<S, TimeDelta>) return timedelta_to_micros(x);
  else if constexpr (is_text_v<S>) return std::string_view(x);
  else if constexpr (is_opt_v<S>) return static_cast<V>(*x);
  else return static_cast<V>(x);
}

template <class S>
bool read_cells(const void* src, ptrdiff_t stride, size_t n, void* vals, uint8_t* missing) {
  using V = typename Rule<S>::V;
  const S* p = static_cast<const S*>(src);
  V* v = static_cast<V*>(vals);
  if constexpr (!is_nullable_v<S>) {
    if (stride == 1) {
      for (size_t i = 0; i < n; ++i) v[i] = value_of<V>(p[i]);
    } else {
      // The index is made signed before the product, so that a stride of -1 takes i = 2 to p[-2].
      for (size_t i = 0; i < n; ++i) v[i] = value_of<V>(p[static_cast<ptrdiff_t>(i) * stride]);
    }
    // The marks are left unwritten: with no missing cell reported, convert hands the writer a null
    // pointer in their place.
    return false;
  } else if constexpr (std::is_floating_point_v<S>) {
    // NaN is the missing value: the value itself goes on as it is (three
    // plain loops, which the compiler vectorises)
    if (stride == 1) {
      for (size_t i = 0; i < n; ++i) v[i] = p[i];
    } else {
      for (size_t i = 0; i < n; ++i) v[i] = p[static_cast<ptrdiff_t>(i) * stride];
    }
    // Only NaN differs from itself, so this marks the missing cells without a branch.
    for (size_t i = 0; i < n; ++i) missing[i] = v[i] != v[i];
    uint8_t any = 0;
    for (size_t i = 0; i < n; ++i) any |= missing[i];
    return any;
  } else {
    uint8_t any = 0;
    for (size_t i = 0; i < n; ++i) {
      const S& x = p[static_cast<ptrdiff_t>(i) * stride];
      const uint8_t m = is_missing(x);
      // A missing cell gets a placeholder, which write_cells never converts: it puts the fill
      // value wherever the mark is set.
      v[i] = m ? V{} : value_of<V>(x);
      missing[i] = m;
      any |= m;
    }
    return any;
  }
}

// What convert needs to walk an array without knowing its element type. Strides count cells while
// the pointer counts bytes, so each step is multiplied by size.
struct Source {
  const char* first;  // the first cell
  size_t size;        // bytes per cell
  Kind kind;
  Miss miss;
  Reader read;
};

// Has to agree with the type the reader stores, because convert finds the next free place in the
// block by it: after 10 F32 cells the next run lands at byte 40.
constexpr size_t kind_size(Kind k) {
  switch (k) {
    case Kind::F32: return sizeof(float);
    case Kind::Text: return sizeof(std::string_view);
    default: return 8;
  }
}

Source source_of(const ArrOk& src) {
  return std::visit(
      [](const auto& a) -> Source {
        using S = typename std::decay_t<decltype(a)>::value_type;
        if constexpr (std::is_same_v<S, PyObj> || std::is_same_v<S, VecUsize>) {
          refuse_type(kCastUnimplemented);
        } else {
          using R = Rule<S>;
          // For a source that cannot have missing cells this is only a filler, since its writer is
          // given no marks and does not look at it.
          Miss miss = Miss::Float;
          if constexpr (is_nullable_v<S>) miss = R::miss;
          return {reinterpret_cast<const char*>(a.first_cell()), sizeof(S), kind_of<typename R::V>(), miss,
                  &read_cells<S>};
        }
      },
      src.variant());
}

}  // namespace

std::optional<ptrdiff_t> prepare(const ArrOk& src, bool nat_ok) {
  return std::visit(
      [nat_ok](const auto& a) -> std::optional<ptrdiff_t> {
        using S = typename std::decay_t<decltype(a)>::value_type;
        if constexpr (std::is_same_v<S, PyObj> || std::is_same_v<S, VecUsize>) {
          refuse_type(kCastUnimplemented);
        } else {
          const NdView<const S> v = a.view();
          if constexpr (std::is_same_v<S, TimeDelta>) {
            // a time-delta with months, or a missing one, has no length in
            // microseconds: the whole array is checked first, so that failure
            // is the one reported
            for_each_ptr(v, [nat_ok](const TimeDelta* p) {
              // Zero months means an exact length. Of the rest, a value that is not nat is refused
              // for every target, and a nat only when the target cannot express a missing value.
              if (p->months == 0) return;
              if (!p->is_nat()) throw StrError(kTimeDeltaMonthsMsg);
              if (!nat_ok) throw StrError(kTimeDeltaMissingMsg);
            });
          }
          // Counted in cells, and negative when the first cell is not the lowest: a reversed row
          // of 5 gives -4, which converted negates to place the first cell of its output.
          if (auto lo = v.contiguous_block()) return *lo - v.ptr;
          return std::nullopt;
        }
      },
      src.variant());
}

void convert(const ArrOk& src, std::optional<ptrdiff_t> lo, const Writers& w, void* out, size_t out_size) {
  const size_t n = src.size();
  // The row-major walk below reads a row before it tests any outer extent, so a shape such as {0,
  // 3} would read three cells that do not exist.
  if (n == 0) return;
  const Source s = source_of(src);
  const Writer write = w.by_kind[static_cast<int>(s.kind)];
  const size_t vsize = kind_size(s.kind);
  // Sized for the widest block value, a text view, so that kBlock cells of any kind fit. The views
  // point into the source, which has to stay alive until the block is written.
  alignas(64) unsigned char vals[kBlock * sizeof(std::string_view)];
  uint8_t missing[kBlock];
  char* o = static_cast<char*>(out);
  size_t m = 0;  // cells in the block
  bool any = false;
  auto flush = [&] {
    // The marks are complete whenever any is set: the reader of a nullable source writes one for
    // every cell, in each run gathered into the block.
    write(vals, any ? missing : nullptr, m, o, s.miss);
    o += m * out_size;
    m = 0;
    any = false;
  };
  // runs of cells: short rows gather into full blocks
  auto run = [&](const char* p, ptrdiff_t stride, size_t len) {
    // With 500 cells waiting and a row of 30, the first turn takes 12, which fills and flushes the
    // block, and the second puts the other 18 into the next one.
    while (len) {
      const size_t k = std::min(kBlock - m, len);
      any |= s.read(p, stride, k, vals + m * vsize, missing + m);
      m += k;
      len -= k;
      p += static_cast<ptrdiff_t>(k) * stride * static_cast<ptrdiff_t>(s.size);
      if (m == kBlock) flush();
    }
  };
  const Shape& shape = src.shape();
  const Strides& strides = src.strides();
  const size_t nd = shape.size();
  // The output has the source's strides here, so copying from the lowest address upwards puts each
  // cell in its own place, whatever the order of the axes.
  if (lo) {
    run(s.first + *lo * static_cast<ptrdiff_t>(s.size), 1, n);
  } else if (nd == 0) {
    // An array without axes still holds one cell, but has no last axis to take a stride from.
    run(s.first, 1, 1);
  } else {
    // row-major: rows along the last axis
    const size_t inner = shape[nd - 1];
    // Counts the position on the outer axes; the entry of the last axis stays 0, as run covers
    // that axis whole.
    SmallVec<size_t, 4> idx(nd, 0);
    const ptrdiff_t bytes = static_cast<ptrdiff_t>(s.size);
    const char* base = s.first;
    while (true) {
      run(base, strides[nd - 1], inner);
      size_t d = nd - 1;
      while (true) {
        // Every outer axis has run out, or there is none, so the last row is done and only a
        // part-filled block may be left.
        if (d == 0) {
          if (m) flush();
          return;
        }
        --d;
        base += strides[d] * bytes;
        if (++idx[d] < shape[d]) break;
        // An axis that ran out goes back to its start and the axis before it moves on: in shape
        // {2, 3, 4}, after three rows base returns by 3 strides of axis 1 and then advances by one
        // of axis 0.
        base -= static_cast<ptrdiff_t>(shape[d]) * strides[d] * bytes;
        idx[d] = 0;
      }
    }
  }
  if (m) flush();
}

}  // namespace vornix::cast_impl

namespace vornix {

// The header declares these extern, so callers elsewhere link to the copies made here; a target
// declared there needs its line in this list.
template ArbArray<bool> cast_arr<bool>(ArrOk);
template ArbArray<uint64_t> cast_arr<uint64_t>(ArrOk);
template ArbArray<float> cast_arr<float>(ArrOk);
template ArbArray<double> cast_arr<double>(ArrOk);
template ArbArray<int32_t> cast_arr<int32_t>(ArrOk);
template ArbArray<int64_t> cast_arr<int64_t>(ArrOk);
template ArbArray<std::string> cast_arr<std::string>(ArrOk);
template ArbArray<OptDateTime> cast_arr<OptDateTime>(ArrOk);
template ArbArray<TimeDelta> cast_arr<TimeDelta>(ArrOk);
template ArbArray<Opt<double>> cast_arr<Opt<double>>(ArrOk);
template ArbArray<Opt<float>> cast_arr<Opt<float>>(ArrOk);
template ArbArray<Opt<int32_t>> cast_arr<Opt<int32_t>>(ArrOk);
template ArbArray<Opt<int64_t>> cast_arr<Opt<int64_t>>(ArrOk);
template ArbArray<Opt<uint64_t>> cast_arr<Opt<uint64_t>>(ArrOk);

// Checks all cells before converting any. Unsigned, Bool and text sources skip the check and go
// straight to the cast.
ArbArray<uint64_t> cast_dims(ArrOk a) {
  dispatch(a, [](const auto& arr) {
    using S = typename std::decay_t<decltype(arr)>::value_type;
    using V = value_t<S>;
    if constexpr (std::is_signed_v<V>) {
      // the plain cast would saturate these to 0 and quietly give an empty
      // axis; a negative length anywhere is the first thing reported
      bool nan = false, missing = false;
      const auto refuse = [&](V v) {
        // Also refuses fractions such as -0.5, which truncation would turn into 0. NaN compares
        // false here and is only noted, as a missing cell is, so that {NaN, -1} reports the
        // negative length.
        if (v < 0) throw StrError("negative dimensions are not allowed");
        if constexpr (std::is_floating_point_v<V>) nan = nan || v != v;
      };
      for_each_ptr(arr.view(), [&](const S* p) {
        if constexpr (is_opt_v<S>) {
          if (p->has_value())
            refuse(**p);
          else
            missing = true;
        } else {
          refuse(*p);
        }
      });
      if (missing) throw StrError("a dimension of the shape is missing");
      if (nan) throw StrError("a dimension of the shape is NaN");
    }
  });
  return cast_usize(std::move(a));
}

}  // namespace vornix
