// Vector and matrix products (the @ operator).
//
// matmul brings both operands to one numeric type that holds both (F32 only
// when both are F32, F64 when a float takes part, else I32, Usize or I64;
// integer products wrap) and multiplies them by rank: vector . vector (a
// 0-dimensional result), vector . matrix, matrix . vector, matrix . matrix.
// Other ranks are the StrError "dot for this dim is not suppported"; inner
// lengths that differ stop with a panic; operands of neither numeric kind
// stop with "can not dot this type of expression".
//
// F64 and F32 matrix . matrix products of at most 3 x 2^16 multiply-adds are
// summed by the engine, each element over k in order, with the operands in
// place; larger ones go through BLAS (OpenBLAS, single-threaded) in one form
// only: operands not row-major, contiguous and
// on a 64-byte boundary are copied so first (BLAS's paths, and so its sums,
// depend on the layout and the alignment; the bits must not), and large
// products are cut into at most 8 pieces (blocks of rows times blocks of
// columns) that run on the worker pool.  Where OpenBLAS's kernel gives one
// call's bits in every piece (float64 on Haswell, Sandybridge, Nehalem and
// the generic kernel; float32 on Haswell in blocks of rows that are
// multiples of 12) a product is one call on one thread and a piece a thread
// elsewhere; on other kernels the cut depends on the shapes only.  Either
// way the bits depend on the values alone.  Products with a vector, and with a matrix of one
// column on the right or of one row on the left (the same bits as with the
// vector), are summed by the engine itself, in place in any layout: position
// j of each sum goes to running sum j mod 16, and the sums meet in a fixed
// tree.  Results are row-major.
#pragma once

#include "zandor/core/arrok.hpp"

namespace vornix {

ArrOk matmul(const ArrOk& left, const ArrOk& right);

template <class T>
NdArray<T> dot(const NdView<const T>& a, const NdView<const T>& b);

extern template NdArray<double> dot<double>(const NdView<const double>&, const NdView<const double>&);
extern template NdArray<float> dot<float>(const NdView<const float>&, const NdView<const float>&);
extern template NdArray<int32_t> dot<int32_t>(const NdView<const int32_t>&, const NdView<const int32_t>&);
extern template NdArray<int64_t> dot<int64_t>(const NdView<const int64_t>&, const NdView<const int64_t>&);
extern template NdArray<uint64_t> dot<uint64_t>(const NdView<const uint64_t>&, const NdView<const uint64_t>&);

}  // namespace vornix
