// Thread-safety annotations, checked by clang's -Wthread-safety (the lint runs it) and empty
// under every other compiler. Put GUARDED_BY(mu_) on each field a mutex guards, REQUIRES(mu_)
// on helpers called with it held, and annotate lock types with CAPABILITY/ACQUIRE/RELEASE.
// NO_THREAD_SAFETY_ANALYSIS turns the check off for one function; give the reason beside it.
#pragma once

#if defined(__clang__)
#define QB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QB_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QB_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QB_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QB_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QB_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QB_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QB_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QB_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QB_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QB_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QB_THREAD_ANNOTATION(no_thread_safety_analysis)
