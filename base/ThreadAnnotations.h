// Clang's thread-safety attributes, so that the compiler checks which lock guards which member.
//
// Built with clang and -Wthread-safety, a member marked GUARDED_BY(m_lock)
// may only be touched while m_lock is held, a function marked
// REQUIRES(m_lock) only be called with it held, and one marked
// EXCLUDES(m_lock) only without it. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define ZOVTAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZOVTAR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZOVTAR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZOVTAR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZOVTAR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZOVTAR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZOVTAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZOVTAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZOVTAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZOVTAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZOVTAR_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS ZOVTAR_THREAD_ANNOTATION(no_thread_safety_analysis)
