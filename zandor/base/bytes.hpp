// Scans of raw bytes, compiled with the engine's optimisation (the binding
// is built for size).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vornix {

// The bits of all n bytes from p, or-ed together.
uint8_t bytes_or(const uint8_t* p, size_t n);

}  // namespace vornix
