#pragma once

// Which sanitizer this translation unit is built with. GCC says so with __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__, clang only through __has_feature; these macros are 1 under either.

#if defined(__SANITIZE_ADDRESS__)
#define STELVAR_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define STELVAR_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STELVAR_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define STELVAR_TSAN 1
#endif
#endif
