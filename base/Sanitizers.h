// Which sanitizer this build runs under, said the same way for GCC and clang.
//
// GCC defines __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang (14, the
// compiler of the lock-annotation and fuzz builds) defines neither and
// answers only through __has_feature. ZOVTAR_ASAN_BUILD and
// ZOVTAR_TSAN_BUILD are 1 or 0, for #if; zv::kAddressSanitizer and
// zv::kThreadSanitizer are the same for code.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZOVTAR_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOVTAR_ASAN_BUILD 1
#endif
#endif
#ifndef ZOVTAR_ASAN_BUILD
#define ZOVTAR_ASAN_BUILD 0
#endif

#if defined(__SANITIZE_THREAD__)
#define ZOVTAR_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZOVTAR_TSAN_BUILD 1
#endif
#endif
#ifndef ZOVTAR_TSAN_BUILD
#define ZOVTAR_TSAN_BUILD 0
#endif

namespace zv {

inline constexpr bool kAddressSanitizer = ZOVTAR_ASAN_BUILD;
inline constexpr bool kThreadSanitizer = ZOVTAR_TSAN_BUILD;

}  // namespace zv
