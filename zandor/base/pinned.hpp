// The address of a thread-local variable, looked up once.
#pragma once

namespace vornix {

// Under -fPIC every use of a thread-local may call __tls_get_addr again (GCC
// recomputes the address after each atomic operation or call rather than keep
// it): a function that reads one several times pins its address first.
template <class T>
inline T* pinned(T& thread_local_var) {
  T* p = &thread_local_var;
  asm("" : "+r"(p));
  return p;
}

}  // namespace vornix
