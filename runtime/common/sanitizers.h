#pragma once

// Which sanitizer this translation unit is built with: KV8_SANITIZE_ADDRESS and
// KV8_SANITIZE_THREAD (GCC and clang announce them differently).

#if defined(__SANITIZE_ADDRESS__)
#define KV8_SANITIZE_ADDRESS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV8_SANITIZE_ADDRESS 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KV8_SANITIZE_THREAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KV8_SANITIZE_THREAD 1
#endif
#endif
