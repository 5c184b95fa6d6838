// Comparisons of two numeric arrays of one element type.  Greater-than and
// greater-or-equal are less-than and less-or-equal with the operands
// exchanged (the frame treats both sides alike), so each type compiles four
// walks.  Float comparisons are IEEE's: NaN is unordered, -0.0 equals 0.0.
#include "compare_impl.hpp"

namespace vornix::cmp_impl {

template <class T>
NdArray<bool> same(Cmp op, const NdView<const T>& a, const NdView<const T>& b, bool par) {
  auto lt = [](T x, T y) -> bool { return x < y; };
  auto le = [](T x, T y) -> bool { return x <= y; };
  switch (op) {
    case Cmp::Lt: return frame<true>(a, b, par, lt);
    case Cmp::Le: return frame<true>(a, b, par, le);
    case Cmp::Gt: return frame<true>(b, a, par, lt);
    case Cmp::Ge: return frame<true>(b, a, par, le);
    case Cmp::Eq: return frame<true>(a, b, par, [](T x, T y) -> bool { return x == y; });
    case Cmp::Ne: return frame<true>(a, b, par, [](T x, T y) -> bool { return x != y; });
  }
  panic("internal error: entered unreachable code");
}

template NdArray<bool> same<double>(Cmp, const NdView<const double>&, const NdView<const double>&, bool);
template NdArray<bool> same<float>(Cmp, const NdView<const float>&, const NdView<const float>&, bool);
template NdArray<bool> same<int32_t>(Cmp, const NdView<const int32_t>&, const NdView<const int32_t>&, bool);
template NdArray<bool> same<int64_t>(Cmp, const NdView<const int64_t>&, const NdView<const int64_t>&, bool);
template NdArray<bool> same<uint64_t>(Cmp, const NdView<const uint64_t>&, const NdView<const uint64_t>&, bool);

}  // namespace vornix::cmp_impl
