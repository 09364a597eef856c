// What a crash report tells of the thread it happens on: the thread's role, the
// plugin it works for and the entry point it is in. Plain thread-local words that
// the fatal-signal handler reads, since it may neither lock nor allocate.
#pragma once

namespace zo {

struct CThreadNote {
    const char* role;    // "dispatch thread", ...; null on a thread the core did not make
    const char* plugin;  // the plugin the thread was made for or is calling; may be null
    const char* call;    // the entry point the thread is in; null outside a call
};

// The calling thread's note, zero on a new thread. __thread rather than
// thread_local: no initialisation wrapper, so the handler reaches it without a call.
extern __thread CThreadNote g_threadNote __attribute__((tls_model("initial-exec")));

// First and last on every thread the core makes: the thread's alternate signal
// stack, on which the crash handler runs even when the fault was a stack overflow.
// Only once the handler asked for such stacks (UseAltStacks); otherwise nothing.
void BeginThread();
void EndThread();
// Called by the crash handler's installation, on the main thread: from now on
// BeginThread gives each thread its stack, and the calling thread gets one.
void UseAltStacks();

}  // namespace zo
