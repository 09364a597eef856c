// A POSIX mutex the compiler can check, and the guard that holds it for a scope.
//
// Built with Clang's -Wthread-safety (the clang preset), a member declared
// GUARDED_BY(lock) may only be touched with lock held, a function declared
// REQUIRES(lock) only called with it held, and a guard releases on every path out
// of its scope, the early returns and a thrown bad_alloc included. Other compilers
// see the annotations as nothing. Every lock call's result is checked: a lock that
// answers an error is a broken core, not a condition to carry on from.
#pragma once

#include <pthread.h>

#include "base/assert.h"

#if defined(__clang__)
#define ZO_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define ZO_THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) ZO_THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY ZO_THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) ZO_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) ZO_THREAD_ANNOTATION_(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZO_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define REQUIRES(...) ZO_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZO_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZO_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZO_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ZO_THREAD_ANNOTATION_(lock_returned(x))
// For the few functions whose locking the analysis cannot follow; each says why.
#define NO_THREAD_SAFETY_ANALYSIS ZO_THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace pt {

class CAPABILITY("mutex") mutex {
public:
    // adaptive: a thread that finds it taken spins a while before it sleeps, for
    // locks held for a few loads and stores only.
    explicit mutex(bool adaptive = false)
    {
        pthread_mutexattr_t attr;
        ZO_CHECK_ZERO(pthread_mutexattr_init(&attr));
        if (adaptive)
            ZO_CHECK_ZERO(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP));
        ZO_CHECK_ZERO(pthread_mutex_init(&m_mutex, &attr));
        pthread_mutexattr_destroy(&attr);
    }
    // A mutex destroyed while held is one whose holder would unlock freed memory.
    ~mutex() { ZO_CHECK_ZERO(pthread_mutex_destroy(&m_mutex)); }
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock() ACQUIRE() { ZO_CHECK_ZERO(pthread_mutex_lock(&m_mutex)); }
    void unlock() RELEASE() { ZO_CHECK_ZERO(pthread_mutex_unlock(&m_mutex)); }

private:
    pthread_mutex_t m_mutex;
};

// Holds a mutex from its construction to the end of its scope.
class SCOPED_CAPABILITY lock_guard {
public:
    explicit lock_guard(mutex& m) ACQUIRE(m) : m_mutex(m) { m_mutex.lock(); }
    ~lock_guard() RELEASE() { m_mutex.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    mutex& m_mutex;
};

}  // namespace pt
