/*
 * Maps an alternate signal stack for each thread that begins once a process-wide flag is set, and
 * remembers it per thread for release at the end.
 */
#include "base/thread_note.h"

#include <signal.h>
#include <sys/mman.h>

#include <atomic>

namespace zo {

__thread CThreadNote g_threadNote;

namespace {

// Room for the handler's line and record buffers beside the system's own minimum.
const size_t kAltStackBytes = 64 * 1024;

std::atomic<bool> g_altStacks{false};
__thread void* t_altStack __attribute__((tls_model("initial-exec")));

void GiveAltStack()
{
    void* const stack = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED)
        return;
    stack_t ss = {};
    ss.ss_sp = stack;
    ss.ss_size = kAltStackBytes;
    // On failure t_altStack stays null, so EndThread skips this thread.
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(stack, kAltStackBytes);
        return;
    }
    t_altStack = stack;
}

}  // namespace

void BeginThread()
{
    if (g_altStacks.load(std::memory_order_acquire))
        GiveAltStack();
}

void EndThread()
{
    if (!t_altStack)
        return;
    stack_t ss = {};
    ss.ss_flags = SS_DISABLE;
    // Disabled before the unmapping, or a handler could start on memory already gone.
    sigaltstack(&ss, nullptr);
    munmap(t_altStack, kAltStackBytes);
    t_altStack = nullptr;
}

void UseAltStacks()
{
    // A repeated call keeps the caller's stack rather than leaking it.
    if (!t_altStack)
        GiveAltStack();
    g_altStacks.store(true, std::memory_order_release);
}

}  // namespace zo
