// The dispatch thread's loop and the drain of the event queue.
#include "core/dvrcore.h"
#include "events/event_handler_thread.h"
#include "pt/sync.h"

void EventHandlerThread::execute()
{
    while (!get_signaled()) {
        m_pCore->m_pEventTrigger->wait();
        m_pCore->ProcessEvents();
    }
}

void dvrcore::ProcessEvents() {}  // TODO(event bus)
