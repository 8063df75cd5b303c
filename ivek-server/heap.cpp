#include "ivek-server/heap.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ivek {

void keep_freed_heap() noexcept {
#if defined(__GLIBC__)
  // A fixed mmap threshold also stops glibc from moving it on its own.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace ivek
