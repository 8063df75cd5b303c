#include "ivek-platform/process_limits.h"

namespace ivek {

// Nothing to raise, and nothing takes its place. Sockets are kernel handles, which Windows counts
// only against a per-process limit of about 16 million; the C runtime's limit of 512 open streams
// (_setmaxstdio) covers FILE* streams, which the relays never use. What does run out on a busy
// machine is the system-wide range of ephemeral ports for outgoing connections (49152 to 65535 by
// default), a setting of the machine that no process can change for itself.
void raise_open_file_limit() noexcept {}

// The Windows heap keeps freed blocks of this size in its low-fragmentation heap already.
void tune_heap_for_relaying() noexcept {}

}  // namespace ivek
