// The checks of the service's invariants. It lives below every subsystem and
// includes nothing of theirs, so that any of them may use it.
//
// ZO_CHECK is on in every build, shipping ones included: a broken invariant in a
// long-running service is better ended loudly than left to corrupt what follows.
// It is for the cheap ones: a lock call's result, a field compared, a flag read.
// ZO_CHECK_ZERO checks a call that answers 0 on success, as the pthread calls do.
// ZO_ASSERT is for the expensive ones (a walk of a table, a count of a list): on in
// the sanitizer and debug builds, compiled but never evaluated in the others.
// A failed check writes "file:line: assertion failed: condition" and aborts.
#pragma once

namespace zo {
// Out of line, so that a check costs its callers no more than a test and a branch.
[[noreturn]] void AssertionFailed(const char* file, int line, const char* condition);
}

#define ZO_CHECK_FAILED_(cond) zo::AssertionFailed(__FILE__, __LINE__, cond)

// ZO_CHECKS_OFF exists to measure what the checks cost, and nothing else.
#if ZO_CHECKS_OFF
#define ZO_CHECK(cond) ((void)sizeof(!(cond)))
#define ZO_CHECK_ZERO(expr) ((void)(expr))
#else
#define ZO_CHECK(cond) (__builtin_expect(!!(cond), 1) ? (void)0 : ZO_CHECK_FAILED_(#cond))
#define ZO_CHECK_ZERO(expr) (__builtin_expect((expr) == 0, 1) ? (void)0 : ZO_CHECK_FAILED_(#expr " == 0"))
#endif

#if ZO_ASSERTIONS
#define ZO_ASSERT(cond) (__builtin_expect(!!(cond), 1) ? (void)0 : ZO_CHECK_FAILED_(#cond))
#else
// Compiled but never evaluated: a check cannot rot, and what only it reads stays used.
#define ZO_ASSERT(cond) ((void)sizeof(!(cond)))
#endif
