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

void keep_freed_heap() noexcept {
  // A fixed trim threshold also stops glibc from moving the mmap threshold on its own; keep that
  // where its default starts, so large one-off buffers still go straight back.
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace ivek
