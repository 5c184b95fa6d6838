// What the processor can run, asked once at run time.
#pragma once

namespace vornix::simd {

// Whether the processor runs AVX2 code.
bool has_avx2();

}  // namespace vornix::simd
