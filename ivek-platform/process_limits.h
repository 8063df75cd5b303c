// Limits of the client's own process that the operating system sets lower than a proxy needs.
#pragma once

namespace ivek {

// Every proxied connection holds two descriptors, and a busy browser opens hundreds of
// connections; the usual default of 1024 open files would make the listener refuse work long
// before the machine runs short. Raises the soft limit to the hard one; a refusal changes nothing.
void raise_open_file_limit() noexcept;

}  // namespace ivek
