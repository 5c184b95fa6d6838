// Scratch memory kept from one use to the next is marked, under
// AddressSanitizer, as out of bounds beyond the part the current use asked
// for: a read past a lane's end then reports instead of finding the values an
// earlier, longer lane left there.  Outside sanitizer builds these do nothing.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace vornix::poison {

inline void mark(const void* p, size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  if (p && bytes) ASAN_POISON_MEMORY_REGION(p, bytes);
#else
  (void)p, (void)bytes;
#endif
}

inline void clear(const void* p, size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  if (p && bytes) ASAN_UNPOISON_MEMORY_REGION(p, bytes);
#else
  (void)p, (void)bytes;
#endif
}

}  // namespace vornix::poison
