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
// F64 and F32 go through BLAS (OpenBLAS, single-threaded) in one form only:
// operands not laid out row-major are copied so first (BLAS rounds
// otherwise for transposed operands, and the bits must not depend on the
// layout), and large products are cut into fixed blocks of rows or columns
// that run on the worker pool (the cut depends on the shapes only, so the
// bits do too).  Results are row-major.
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
