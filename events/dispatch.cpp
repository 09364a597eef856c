// The dispatch thread's loop and the drain of the event queue.
#include <stdlib.h>

#include "core/dvrcore.h"
#include "events/event_handler_thread.h"
#include "plugins/records.h"
#include "pt/sync.h"

void EventHandlerThread::execute()
{
    while (!get_signaled()) {
        m_pCore->m_eventQueue.Wait();
        m_pCore->ProcessEvents();
    }
}

namespace {

inline uint32_t CallIOCTL(PI_IOCTL entry, uint32_t code, const _EventParmsIn& event)
{
    _IOCTLParmsIn in;
    _IOCTLParmsOut out;
    zo::IOCTLRecords(code, event, in, out);
    entry(&in, &out);
    return out.keep;
}

inline uint32_t CallWrite(PI_Write entry, const _EventParmsIn& event)
{
    _WriteParmsIn in;
    _WriteParmsOut out;
    zo::WriteRecords(event, in, out);
    entry(&in, &out);
    return out.keep;
}

}  // namespace

void dvrcore::ProcessEvents()
{
    _EventParmsIn event;
    while (m_eventQueue.TakeFront(event)) {
        char* const buffer = static_cast<char*>(event.payload);
        const uint32_t key = EventDispatchKey(event.type);
        const uint32_t flags = event.flags;
        // Held across every call, so that a receiver releasing at once from another
        // thread cannot free the buffer while later receivers are still handed it.
        m_bufferRefs.Increment(buffer, CORE_ID);
        // The extent is read anew after each call; the table only changes at start
        // and stop, when no event is dispatched.
        for (size_t i = 0; i < m_plugins.Size(); ++i) {
            const PLUGININFO& plugin = m_plugins[i];
            if (!plugin.library)
                continue;
            const uint32_t id = plugin.loadParms.id;
            uint32_t keep;
            if ((flags & EVENT_BROADCAST) && id != event.sourceId) {
                const PI_IOCTL entry = plugin.IOCTL;
                if (!entry)
                    continue;
                m_bufferRefs.Increment(buffer, id);
                m_stopWatchdog.DispatchCall(plugin.fileName, "IOCTL");
                keep = CallIOCTL(entry, IOCTL_EVENT_BROADCAST, event);
            } else if (flags & EVENT_CONTROL) {
                const PI_IOCTL entry = plugin.IOCTL;
                if (!entry)
                    continue;
                m_bufferRefs.Increment(buffer, id);
                m_stopWatchdog.DispatchCall(plugin.fileName, "IOCTL");
                keep = CallIOCTL(entry, IOCTL_EVENT_CONTROL, event);
            } else {
                const PI_Write entry = plugin.Write;
                if (!entry || !plugin.loadParms.supportsWrite || !EventMatches(key, flags, plugin.loadParms.routeMasks))
                    continue;
                m_bufferRefs.Increment(buffer, id);
                m_stopWatchdog.DispatchCall(plugin.fileName, "Write");
                keep = CallWrite(entry, event);
            }
            m_stopWatchdog.DispatchReturned();
            if (!keep)
                m_bufferRefs.Decrement(buffer, id);
        }
        if (m_bufferRefs.Decrement(buffer, CORE_ID) && buffer) {
            // Readers first: once freed, the address may come back for a new buffer.
            WakeReaders(buffer);
            free(buffer);
        }
    }
}
