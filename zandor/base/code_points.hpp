// Texts held as fixed-width runs of code points (numpy's '<U' arrays) made
// into UTF-8 texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vornix::code_points {

// Writes the n texts of `width` code points each, one after another from
// `cells`, into the default-constructed texts out[0, n): a text ends before
// its trailing NULs (numpy pads with them and strips them when it reads an
// element), NULs before its last other code point are kept.  False when a
// code point is no character (a lone surrogate, or beyond 0x10FFFF): the
// caller then reads the elements another way, which names the fault.
bool to_utf8(const uint32_t* cells, size_t width, size_t n, std::string* out);

}  // namespace vornix::code_points
