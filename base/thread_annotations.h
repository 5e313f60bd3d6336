// Locking rules the compiler checks: clang's thread-safety analysis
// (-Wthread-safety, the "clang" stage of scripts/test) reads these
// attributes; other compilers ignore them.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;   // read or written only with mu_ held
//   void Bump() REQUIRES(mu_);        // the caller holds mu_
//   void Save() EXCLUDES(mu_);        // takes mu_ itself
#pragma once

#if defined(__clang__)
#define DOZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DOZ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DOZ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DOZ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DOZ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DOZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) DOZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) DOZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) DOZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DOZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DOZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) DOZ_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DOZ_THREAD_ANNOTATION(no_thread_safety_analysis)
