// What the dispatch thread and the plugin threads reach through the core they are
// given: declared beside those threads, defined here, so that their folders need
// no header of the core.
#include "core/dvrcore.h"

namespace zo {
namespace events {

CDispatcher& DispatcherOf(dvrcore* core) { return core->m_dispatcher; }

void ProcessEvents(dvrcore* core) { core->ProcessEvents(); }

}  // namespace events

namespace threads {

CPluginThreads& PluginThreadsOf(dvrcore* core) { return core->m_threads; }

bool ReadThread(dvrcore* core, unsigned long requestId, unsigned long threadId, bool add)
{
    return core->ReadThread(requestId, threadId, add);
}

}  // namespace threads
}  // namespace zo
