// What the processor can run, asked once at run time.
#pragma once

namespace vornix::simd {

// Whether the vector walks may use AVX2: the processor has it and the scalar
// walks were not asked for.
bool has_avx2();

// Sends every walk to its scalar form (or back): the tests compare the two.
void use_vectors(bool on);

}  // namespace vornix::simd
