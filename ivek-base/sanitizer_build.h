// Whether this build runs under AddressSanitizer or ThreadSanitizer: g++ and clang tell it in
// different ways. Tests use it to size their work or to skip what a sanitizer cannot run.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define IVEK_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IVEK_ASAN_BUILD 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define IVEK_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define IVEK_TSAN_BUILD 1
#endif
#endif
