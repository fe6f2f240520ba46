// Which sanitizer runtime the build runs under: QUVO_ASAN (AddressSanitizer with its leak
// checker) or QUVO_TSAN (ThreadSanitizer), for gcc and clang alike.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUVO_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define QUVO_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QUVO_ASAN)
#define QUVO_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(QUVO_TSAN)
#define QUVO_TSAN 1
#endif
