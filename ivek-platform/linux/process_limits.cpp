#include "ivek-platform/process_limits.h"

#include <malloc.h>
#include <sys/resource.h>

namespace ivek {

void raise_open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void tune_heap_for_relaying() noexcept {
  // A fixed trim threshold also stops glibc from moving the mmap threshold on its own; keep that
  // where its default starts, so large one-off buffers still go straight back.
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Relay buffers are too large for the per-thread caches, so each takes the heap's lock anyway;
  // one heap costs no more than one per thread did.
  (void)::mallopt(M_ARENA_MAX, 1);
}

}  // namespace ivek
