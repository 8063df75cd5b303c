// Process-wide heap setting for programs that relay bulk data.
#pragma once

namespace ivek {

// Relayed data moves through buffers of tens of KiB that are allocated and freed at a high rate.
// With glibc's defaults the freed top of the heap goes back to the kernel and is taken again a
// moment later, a page fault for every page each time; on a loopback tunnel that was about two
// thirds of the server's CPU time. This keeps up to 64 MiB of freed heap in the process instead.
// Call once at start-up, before any thread runs; does nothing outside glibc.
void keep_freed_heap() noexcept;

}  // namespace ivek
