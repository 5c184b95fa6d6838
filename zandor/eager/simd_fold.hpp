// Eight-way folds over contiguous runs of F64 and F32 in vector registers,
// with AVX2 chosen at run time where the processor has it.
//
// Element k of the run goes to partial k mod 8 whatever the vector width,
// and the partials are combined in one fixed order, so a machine with AVX2
// and one without give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zandor/base/cpu.hpp"

namespace vornix::simd {

template <class A>
struct SumCount {
  A sum;
  uint64_t count;
};
template <class A>
struct Extreme {
  A value;
  bool found;
};
// Sums of d, d^2, d^3, d^4 with d = x - c over the n valid values.
struct Powers {
  double s1, s2, s3, s4;
  uint64_t n;
};


SumCount<double> sum_count(const double* p, size_t n);
SumCount<float> sum_count(const float* p, size_t n);
Extreme<double> max(const double* p, size_t n);
Extreme<double> min(const double* p, size_t n);
Extreme<float> max(const float* p, size_t n);
Extreme<float> min(const float* p, size_t n);
// Pow is the highest power needed (2, 3 or 4); higher sums are left at 0.
Powers powers(const double* p, size_t n, double c, int pow);
uint64_t count_valid(const double* p, size_t n);
uint64_t count_valid(const float* p, size_t n);

}  // namespace vornix::simd
