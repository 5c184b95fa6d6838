// What the processor can run, asked once at run time.
#pragma once

#include <cstddef>

namespace vornix::simd {

// How far ahead of its loads a streaming pass asks for lines: the
// processor's own prefetching left a pass over the last-level cache at
// about 80 GB/s.
inline constexpr size_t kPrefetchAhead = 1536;  // bytes

// Whether the vector walks may use AVX2: the processor has it and the scalar
// walks were not asked for.
bool has_avx2();

// Whether the widest walks may use AVX-512 (F, DQ, BW and VL: the x86-64-v4
// set): the processor has it and neither scalar nor AVX2 walks were asked for.
bool has_avx512();

// The set the AVX-512 clones are built for.
#define VX_AVX512 "avx512f,avx512dq,avx512bw,avx512vl,avx2,fma"

// Sends every walk to its scalar form (or back): the tests compare the two.
void use_vectors(bool on);

// Caps the walks at AVX2 (or lifts the cap): the tests compare the widths.
void use_avx512(bool on);

}  // namespace vornix::simd
