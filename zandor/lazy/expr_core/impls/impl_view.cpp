/*
 * Answers shape and axis-count queries and runs subscripts. A subscript first applies its whole
 * key as a change of geometry, then walks the key again and lets select_items narrow one axis for
 * each entry that holds an index array. read_index decodes and checks those arrays both there and
 * in check_index_array, so the early check and the run refuse the same element types, axes and
 * missing values.
 */
#include "impl_view.hpp"

#include <limits>

namespace vornix::ops {

namespace {

using IndexTypes = TypeList<int32_t, int64_t, uint64_t, Opt<int32_t>, Opt<int64_t>, Opt<uint64_t>>;

// An index array read out: one position (zero axes), positions, or a mask.
struct IndexArray {
  // Decides which vector is filled: mask for Mask, positions for the other two, with exactly one
  // element for Scalar.
  enum Kind : uint8_t { Scalar, Positions, Mask } kind = Positions;
  std::vector<int64_t> positions;
  std::vector<uint8_t> mask;
};

// A plain cast would turn 2^64 - 1 into -1, a small negative position instead of a huge one.
int64_t as_position(uint64_t v) {
  // beyond every axis: reported as out of bounds
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(v);
}

IndexArray read_index(const ArrOk& idx) {
  if (idx.ndim() > 1) throw StrError("The slice must be dim 0 or dim 1 when select on axis");
  IndexArray out;
  std::visit(
      [&]<class T>(const ArbArray<T>& a) {
        if constexpr (std::is_same_v<T, bool>) {
          if (a.ndim() == 0) throw StrError("a boolean index must have one axis, not a single value");
          out.kind = IndexArray::Mask;
          out.mask.reserve(a.size());
          for_each_ptr(a.view(), [&](const bool* p) { out.mask.push_back(*p); });
        } else if constexpr (in_list_v<T, IndexTypes>) {
          out.kind = a.ndim() == 0 ? IndexArray::Scalar : IndexArray::Positions;
          out.positions.reserve(a.size());
          for_each_ptr(a.view(), [&](const T* p) {
            // Tested before the value is read out, because a missing element has no position to
            // give.
            if (is_missing(*p)) throw StrError("an index array must not hold missing values");
            const value_t<T> v = plain_value(*p);
            if constexpr (std::is_same_v<value_t<T>, uint64_t>)
              out.positions.push_back(as_position(v));
            else
              out.positions.push_back(static_cast<int64_t>(v));
          });
        } else {
          throw StrError(std::string("arrays used as indices must be of integer (or boolean) type, not ") +
                         dtype_name(dtype_of<T>));
        }
      },
      idx.variant());
  return out;
}

// Selects along `axis` of arr by the index array: a single position gives a
// view without the axis, positions and masks a new array that keeps it.
// Messages name the axis of the subscripted input, `shown`.
ArrOk select_items(const ArrOk& arr, size_t axis, size_t shown, const ArrOk& idx) {
  const IndexArray ix = read_index(idx);
  const size_t n = arr.shape()[axis];
  if (ix.kind == IndexArray::Scalar) {
    Geometry g = geometry_of(arr);
    // The stride has to be read before the axis is erased. With shape {3, 4} and strides {4, 1},
    // position 2 on axis 0 adds 8 to the offset and leaves shape {4}, strides {1}.
    g.offset += static_cast<ptrdiff_t>(checked_position(ix.positions[0], shown, n)) * g.strides[axis];
    g.shape.erase(axis);
    g.strides.erase(axis);
    return restrided(arr, g);
  }
  std::vector<uint64_t> pos;
  if (ix.kind == IndexArray::Mask) {
    if (ix.mask.size() != n)
      throw StrError("boolean index did not match indexed array along axis " + std::to_string(shown) +
                     "; size of axis is " + std::to_string(n) + " but size of corresponding boolean axis is " +
                     std::to_string(ix.mask.size()));
    // Mask {1, 0, 1} becomes positions 0 and 2.
    for (size_t i = 0; i < n; ++i)
      if (ix.mask[i]) pos.push_back(i);
  } else {
    pos.reserve(ix.positions.size());
    // Order and repeats are kept: {2, 0, 2} on an axis of 3 stays three positions.
    for (int64_t p : ix.positions) pos.push_back(checked_position(p, shown, n));
  }
  return take_along(arr, axis, pos);
}

}  // namespace

// Only the throws of the decoding matter here. Bounds and mask length depend on the subscripted
// array, so select_items checks them when the operation runs.
void check_index_array(const ArrOk& idx) { (void)read_index(idx); }

Expr::Op shape() {
  return [](Data&& d, const Context& ctx) -> Data {
    const Shape s = d.view_arr(ctx).shape();
    return Data(NdArray<uint64_t>::from_vector(std::vector<uint64_t>(s.begin(), s.end())));
  };
}

Expr::Op ndim() {
  return [](Data&& d, const Context& ctx) -> Data { return Data(scalar_array_usize(d.view_arr(ctx).ndim())); };
}

Expr::Op index(std::vector<IndexEntry> key, std::vector<Expr> items) {
  return Expr::Op(
      [key = std::move(key)](Data&& d, const Operands& items, const Context& ctx) -> Data {
        ArrOk in = std::move(d).into_arr(ctx);
        ArrOk out = restrided(in, indexed(geometry_of(in), key));
        if (items.empty()) return Data(std::move(out));
        // Positions left no axis behind; every other entry left one.
        size_t axis = 0, input_axis = 0;
        // axis counts in the current output and input_axis in the input, which error messages
        // name. For a new axis followed by an item, the item selects on output axis 1 but is
        // reported as axis 0; for a position followed by an item, it is output axis 0, reported as
        // axis 1.
        for (const IndexEntry& e : key) {
          if (e.kind != IndexEntry::NewAxis) ++input_axis;
          if (e.kind == IndexEntry::Position) continue;
          if (e.kind == IndexEntry::Items) {
            const size_t before = out.ndim();
            out = select_items(out, axis, input_axis - 1, items[e.item].view_arr(ctx));
            // A zero-axis item has removed its axis, so the next one has moved into this number
            // and axis must not advance.
            if (out.ndim() < before) continue;
          }
          ++axis;
        }
        return Data(std::move(out));
      },
      std::move(items));
}

}  // namespace vornix::ops
