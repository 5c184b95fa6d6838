// Key arrays as columns of 64-bit images.
#include <bit>
#include <cmath>
#include <limits>

#include "group.hpp"
#include "group_hash.hpp"

namespace vornix::group {

namespace hash {
// Images of text and far date-times are cut down by the mask when a column is built, so columns to
// be compared must be built under one mask: rows whose images differ are taken as different keys.
std::atomic<uint64_t> g_mask{~uint64_t{0}};
}  // namespace hash

// The mask is a run of low ones, so its popcount is the bit count in force before: 3 bits give
// mask 7, and the next call returns 3. 64 is split off because shifting a 64-bit value by 64 is
// undefined. With 0 bits all these hashes collide, which costs time but not correctness, since
// keys are still compared.
int set_hash_bits(int bits) {
  bits = std::max(0, std::min(64, bits));
  const uint64_t m = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  const uint64_t old = hash::g_mask.exchange(m);
  return std::popcount(old);
}

uint64_t hash_str_key(std::string_view s) { return hash::bytes(s) & hash::mask(); }

// Folds the images in column order, with the same steps RowHashes takes for several columns.
uint64_t hash_key_row(std::span<const uint64_t> images) {
  uint64_t h = hash::row_start(images.size());
  for (uint64_t x : images) h = hash::row_step(h, x);
  return hash::row_finish(h, hash::mask());
}

namespace {

using KeyTypes = TypeList<bool, uint64_t, float, double, int32_t, int64_t, std::string, std::string_view, OptDateTime>;

template <class T>
Lane<const T> lane_of(const NdView<const T>& v, const char* dim_error) {
  // A 0-d array reads as one key; stride 0 keeps it on that element.
  if (v.ndim() == 0) return Lane<const T>(v.ptr, 1, 0);
  if (v.ndim() != 1) throw StrError(dim_error);
  return Lane<const T>(v.ptr, v.shape[0], v.strides[0]);
}

// Writes f(element) for every element of the lane, in lane order.
template <class T, class F>
void fill_images(Lane<const T> l, uint64_t* out, F&& f) {
  const size_t n = l.size();
  if (l.stride() == 1) {
    const T* p = l.ptr;
    for (size_t i = 0; i < n; ++i) out[i] = f(p[i]);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = f(l[i]);
  }
}

// One NaN for every payload and sign, and +0.0 for -0.0, so that values
// equal as numbers (or both missing) have one image.
inline uint64_t f64_image(double x) {
  if (x != x) return 0x7ff8000000000000ULL;
  if (x == 0.0) return 0;
  return std::bit_cast<uint64_t>(x);
}
// These are the bits of the float, not of the equal double: 1.0f gives 0x3f800000, 1.0 gives
// 0x3ff0000000000000. The two kinds of image must not meet, so join_keys asks for doubles on both
// sides when either is a float.
inline uint64_t f32_image(float x) {
  if (x != x) return 0x7fc00000ULL;
  if (x == 0.0f) return 0;
  return std::bit_cast<uint32_t>(x);
}

constexpr uint64_t kMissingTime = uint64_t{1} << 63;  // the smallest 64-bit integer

}  // namespace

// Ends with img_ and stride_ set in one of two ways: pointing into the array itself for 64-bit
// integers, or at a buffer held by own_. Since img_ and src_ can point at the array's elements,
// keep_ holds a view of it.
KeyColumn::KeyColumn(const ArrOk& arr, const char* dim_error, bool as_double) {
  dispatch<KeyTypes>(arr, [&]<class T>(const ArbArray<T>& a) {
    const Lane<const T> l = lane_of(a.view(), dim_error);
    len_ = l.size();
    keep_ = arr.view();
    if constexpr (std::is_arithmetic_v<T>) {
      if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) number_ = NumberImage::Signed;
      if constexpr (std::is_same_v<T, uint64_t>) number_ = NumberImage::Unsigned;
      // Replaces the integer marks set above. The image of -1 as a double has its top bit set, and
      // under Signed unmatchable_rows could take that for a negative integer and bar the row.
      if (std::is_floating_point_v<T> || as_double) number_ = NumberImage::Double;
      // Rounding can merge keys: 2^53 and 2^53 + 1 both become the double 2^53 and then count as
      // one.
      if (as_double) {
        // Integers to the nearest double, as the float key they are joined with sees them.
        NdArray<uint64_t> out = NdArray<uint64_t>::uninit(Shape{len_});
        fill_images(l, out.data(), [](T x) { return f64_image(static_cast<double>(x)); });
        img_ = out.data();
        stride_ = 1;
        own_ = std::move(out.buf);
        return;
      }
    }
    if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) {
      // The elements are their own images.
      img_ = reinterpret_cast<const uint64_t*>(l.ptr);
      stride_ = l.stride();
      return;
    } else {
      NdArray<uint64_t> out = NdArray<uint64_t>::uninit(Shape{len_});
      uint64_t* o = out.data();
      if constexpr (std::is_same_v<T, bool>) {
        fill_images(l, o, [](bool x) -> uint64_t { return x ? 1 : 0; });
      } else if constexpr (std::is_same_v<T, int32_t>) {
        // Sign extension gives -1 the image it has in an int64 column, so the two widths can be
        // joined.
        fill_images(l, o, [](int32_t x) { return static_cast<uint64_t>(static_cast<int64_t>(x)); });
      } else if constexpr (std::is_same_v<T, double>) {
        fill_images(l, o, f64_image);
      } else if constexpr (std::is_same_v<T, float>) {
        fill_images(l, o, f32_image);
      } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        kind_ = KeyKind::Text;
        // Different texts can share a hash, so equal images must be confirmed by same_key.
        exact_ = false;
        src_type_ = std::is_same_v<T, std::string> ? 0 : 1;
        const uint64_t m = hash::mask();
        fill_images(l, o, [m](const T& s) { return hash::bytes(std::string_view(s)) & m; });
      } else {
        static_assert(std::is_same_v<T, OptDateTime>);
        kind_ = KeyKind::Time;
        src_type_ = 2;
        const uint64_t m = hash::mask();
        bool exact = true;
        // Nanoseconds since 1970 where they fit in 64 bits (and are not the
        // missing image); the rare date-times beyond get a hashed image and
        // the column is compared by value.
        fill_images(l, o, [&](const OptDateTime& d) -> uint64_t {
          // Missing date-times share this image and so form one key.
          if (d.is_none()) return kMissingTime;
          int64_t ns;
          // The last value that fits is 9223372036 s plus 854775807 ns; one nanosecond more
          // overflows.
          if (!__builtin_mul_overflow(d.secs, int64_t{1000000000}, &ns) && !__builtin_add_overflow(ns, d.nanos, &ns) &&
              ns != std::numeric_limits<int64_t>::min())
            return static_cast<uint64_t>(ns);
          // One such row makes the whole column inexact, as its hash may equal the nanosecond
          // count of another row.
          exact = false;
          return hash::fmix64(hash::fmix64(static_cast<uint64_t>(d.secs) ^ hash::kSeed[0]) ^
                              static_cast<uint64_t>(d.nanos)) & m;
        });
        exact_ = exact;
      }
      if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                    std::is_same_v<T, OptDateTime>) {
        // Kept for exact time columns too, because the column on the other side of a join may be
        // inexact.
        src_ = l.ptr;
        src_stride_ = l.stride();
      }
      img_ = o;
      stride_ = 1;
      own_ = std::move(out.buf);
    }
  });
}

std::string_view KeyColumn::text(size_t i) const {
  const ptrdiff_t k = static_cast<ptrdiff_t>(i) * src_stride_;
  if (src_type_ == 0) return static_cast<const std::string*>(src_)[k];
  return static_cast<const std::string_view*>(src_)[k];
}

OptDateTime KeyColumn::time(size_t i) const {
  return static_cast<const OptDateTime*>(src_)[static_cast<ptrdiff_t>(i) * src_stride_];
}

// Expects rows whose images are already known to be equal, and columns of one kind; it only
// settles whether equal images mean equal keys. Both columns must be exact to skip the comparison
// by value.
bool KeyColumn::same_key(size_t i, const KeyColumn& o, size_t j) const {
  if (exact_ && o.exact_) return true;
  switch (kind_) {
    case KeyKind::Text: return text(i) == o.text(j);
    case KeyKind::Time: return time(i) == o.time(j);
    default: return true;
  }
}

namespace {

GroupbyKeys keys_of(const std::vector<ArrOk>& arrays, const std::vector<bool>& as_double) {
  GroupbyKeys g;
  g.keys.reserve(arrays.size());
  for (size_t k = 0; k < arrays.size(); ++k) g.keys.emplace_back(arrays[k], kKeyDim, as_double[k]);
  // Without columns there is no first one to take the length from.
  if (g.keys.empty()) return g;
  g.len = g.keys[0].size();
  for (const KeyColumn& k : g.keys)
    if (k.size() != g.len) throw StrError(kKeyLengths);
  return g;
}

bool is_float(DataType t) { return t == DataType::F32 || t == DataType::F64; }
bool is_number(DataType t) {
  return is_float(t) || t == DataType::Bool || t == DataType::I32 || t == DataType::I64 || t == DataType::Usize;
}

}  // namespace

GroupbyKeys groupby_keys(const std::vector<ArrOk>& arrays) {
  return keys_of(arrays, std::vector<bool>(arrays.size(), false));
}

// Chooses the conversion per pair of columns. I64 with F64 turns both into doubles, so 2 meets
// 2.0; I64 with Usize stays integer, keeping large values distinct. Text against a number is left
// alone, and left_join_idx then finds the kinds differ and matches nothing.
std::pair<GroupbyKeys, GroupbyKeys> join_keys(const std::vector<ArrOk>& left, const std::vector<ArrOk>& right) {
  // Must come before the loop, which indexes right by left's positions.
  if (left.size() != right.size()) throw StrError(kJoinColumns);
  std::vector<bool> as_double(left.size());
  for (size_t k = 0; k < left.size(); ++k) {
    const DataType a = left[k].dtype(), b = right[k].dtype();
    as_double[k] = is_number(a) && is_number(b) && (is_float(a) || is_float(b));
  }
  GroupbyKeys l = keys_of(left, as_double);
  GroupbyKeys r = keys_of(right, as_double);
  return {std::move(l), std::move(r)};
}

}  // namespace vornix::group
