// Process entry: keeps broken pipes from ending the service, puts the heap on huge
// pages, then hands control to the console-application framework.
#include <signal.h>
#include <string.h>

#include <wx/app.h>

#ifdef ZO_WITH_TCMALLOC
#include "core/huge_page_heap.h"
#endif

// Does nothing: with it, a write to a pipe or socket whose reader has gone fails
// with EPIPE instead of ending the whole service, whichever plugin thread wrote.
// A handler rather than SIG_IGN, because an ignored SIGPIPE is inherited across
// exec by the programs plugins start and changes how they end on a closed pipe;
// a handler goes back to the default at exec. SA_RESTART: a SIGPIPE sent to the
// process must not make another thread's blocking call fail with EINTR.
static void OnBrokenPipe(int) {}

int main(int argc, char** argv)
{
    // Before the framework runs: no plugin is loaded, no thread exists, and the
    // daemon keeps the handler across its fork.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnBrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
#ifdef ZO_WITH_TCMALLOC
    // Queued events can hold hundreds of megabytes: on huge pages, their first
    // touch costs one page fault per 2 MiB.
    zo::core::UseHugePageHeap();
#endif
    return wxEntry(argc, argv);
}
