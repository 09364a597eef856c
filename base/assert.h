// ZO_ASSERT, the check of an invariant of the service. It lives below every
// subsystem and includes nothing of theirs, so that any of them may use it.
#pragma once

namespace zo {
// Writes "file:line: assertion failed: condition" to standard error and aborts.
// Out of line, so that a check costs its callers no more than a test and a branch.
[[noreturn]] void AssertionFailed(const char* file, int line, const char* condition);
}

#if ZO_ASSERTIONS
#define ZO_ASSERT(cond) (__builtin_expect(!!(cond), 1) ? (void)0 : zo::AssertionFailed(__FILE__, __LINE__, #cond))
#else
// Compiled but never evaluated: a check cannot rot, and what only it reads stays used.
#define ZO_ASSERT(cond) ((void)sizeof(!(cond)))
#endif
