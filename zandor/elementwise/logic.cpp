#include "logic.hpp"

#include "binary.hpp"
#include "zandor/base/cpu.hpp"

namespace vornix {

namespace {

NdView<uint8_t> bytes_mut(const NdView<bool>& v) {
  return NdView<uint8_t>(reinterpret_cast<uint8_t*>(v.ptr), v.shape, v.strides);
}

ArbArray<bool>& bool_operand(ArrOk& a) {
  if (!a.is<bool>()) panic_dtype();
  return a.get<bool>();
}

template <class Op>
ArrOk combine(ArrOk left, const ArrOk& right, bool par, Op op) {
  ArbArray<bool>& l = bool_operand(left);
  if (!right.is<bool>()) panic_dtype();
  const NdView<const uint8_t> rb = bool_bytes(right.get<bool>().view());
  std::optional<NdView<const uint8_t>> stretched;
  Shape common = l.shape();
  if (l.shape() != rb.shape) {
    auto s = broadcast_shapes(l.shape(), rb.shape);
    if (!s) shapes_do_not_broadcast(kIncompatibleShape, l.shape(), rb.shape);
    if (!shape_count_fits(*s)) throw StrError(kBroadcastWith);
    common = std::move(*s);
    stretched = rb.broadcast_to(common);
    if (!stretched) shapes_do_not_broadcast(kIncompatibleShape, l.shape(), rb.shape);
  }
  const NdView<const uint8_t>& rv = stretched ? *stretched : rb;
  if (common == l.shape()) {
    if (l.owns_exclusively()) {
      const NdView<uint8_t> lv = bytes_mut(l.view_mut());
      zip_map_into<true>(lv, lv.as_const(), rv, par, op);
      return left;
    }
    const NdView<const uint8_t> lv = bool_bytes(l.view());
    NdArray<bool> out =
        lv.contiguous_block() ? alloc_layout_of<bool>(lv) : alloc_in_order<bool>(common, result_order(lv, rv));
    zip_map_into<true>(bytes_mut(out.view), lv, rv, par, op);
    return ArrOk(std::move(out));
  }
  auto lb = bool_bytes(l.view()).broadcast_to(common);
  if (!lb) shapes_do_not_broadcast(kIncompatibleShape, l.shape(), rb.shape);
  NdArray<bool> out = alloc_in_order<bool>(common, result_order(*lb, rv));
  zip_map_into<true>(bytes_mut(out.view), *lb, rv, par, op);
  return ArrOk(std::move(out));
}

}  // namespace

ArrOk logical_and(ArrOk left, const ArrOk& right, bool par) {
  return combine(std::move(left), right, par,
                 [](uint8_t x, uint8_t y) -> uint8_t { return static_cast<uint8_t>((x != 0) & (y != 0)); });
}

ArrOk logical_or(ArrOk left, const ArrOk& right, bool par) {
  return combine(std::move(left), right, par,
                 [](uint8_t x, uint8_t y) -> uint8_t { return static_cast<uint8_t>((x | y) != 0); });
}

ArrOk logical_not(ArrOk arr, bool par) {
  ArbArray<bool>& a = bool_operand(arr);
  auto flip = [](uint8_t x) -> uint8_t { return static_cast<uint8_t>(x == 0); };
  if (a.owns_exclusively()) {
    const NdView<uint8_t> v = bytes_mut(a.view_mut());
    map_into<true>(v, v.as_const(), par, flip);
    return arr;
  }
  const NdView<const uint8_t> v = bool_bytes(a.view());
  NdArray<bool> out = alloc_layout_of<bool>(v);
  map_into<true>(bytes_mut(out.view), v, par, flip);
  return ArrOk(std::move(out));
}

namespace {

// Every bit but the lowest, or-ed together (a loop the compiler vectorises).
inline uint8_t high_bits(const uint8_t* p, size_t n) {
  uint8_t high = 0;
  for (size_t i = 0; i < n; ++i) high |= p[i];
  return high;
}
[[gnu::target("avx2"), gnu::flatten]] uint8_t high_bits_avx2(const uint8_t* p, size_t n) { return high_bits(p, n); }

}  // namespace

bool only_zero_or_one(const NdView<const uint8_t>& bytes) {
  uint8_t high = 0;
  if (auto lo = bytes.contiguous_block()) {
    high = simd::has_avx2() ? high_bits_avx2(*lo, bytes.size()) : high_bits(*lo, bytes.size());
  } else {
    for_each_ptr(bytes, [&](const uint8_t* p) { high |= *p; });
  }
  return (high & 0xFE) == 0;
}

}  // namespace vornix
