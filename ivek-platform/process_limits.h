// Settings of a relaying process (the client, its companion server) that the operating system's
// defaults make a poor fit.
#pragma once

namespace ivek {

// Every proxied connection holds two descriptors, and a busy browser opens hundreds of
// connections; the usual default of 1024 open files would make the listener refuse work long
// before the machine runs short. Raises the soft limit to the hard one; a refusal changes nothing.
// Windows has no such limit to meet (windows/process_limits.cpp says what counts there instead).
void raise_open_file_limit() noexcept;

// Relayed data moves through buffers of tens of KiB that are allocated and freed at a high rate,
// often freed by another thread than the one that allocated them. With glibc's defaults the freed
// top of the heap goes back to the kernel and is taken again a moment later, a page fault for
// every page each time (and an address-cache flush on every core for each return): on a loopback
// tunnel about two thirds of the server's CPU time and a third of the client's. Keeps up to 64 MiB
// of freed heap in the process instead, and one heap for all threads, so a buffer freed on one
// thread is reused by the next allocation on any (per-thread heaps each held their own peak: about
// 3 MB more resident memory in a bulk upload). Call once at start-up, before any thread runs.
void tune_heap_for_relaying() noexcept;

}  // namespace ivek
