#include "ivek-platform/process_limits.h"

namespace ivek {

// Windows has no per-process limit on open sockets to raise.
void raise_open_file_limit() noexcept {}

}  // namespace ivek
