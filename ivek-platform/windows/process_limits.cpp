#include "ivek-platform/process_limits.h"

namespace ivek {

// Windows has no per-process limit on open sockets to raise.
void raise_open_file_limit() noexcept {}

// The Windows heap keeps freed blocks of this size in its low-fragmentation heap already.
void tune_heap_for_relaying() noexcept {}

}  // namespace ivek
