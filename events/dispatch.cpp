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

// The Write records of one event, made once for all its receivers: each call gets
// fresh copies, since a receiver may write into what it was handed.
class WriteCall {
public:
    explicit WriteCall(const _EventParmsIn& event) : m_event(event) {}
    uint32_t operator()(PI_Write entry)
    {
        if (!m_made) {
            zo::WriteRecords(m_event, m_in, m_out);
            m_made = true;
        }
        _WriteParmsIn in = m_in;
        _WriteParmsOut out = m_out;
        entry(&in, &out);
        return out.keep;
    }

private:
    const _EventParmsIn& m_event;
    bool m_made = false;
    _WriteParmsIn m_in;
    _WriteParmsOut m_out;
};

}  // namespace

void dvrcore::ProcessEvents()
{
    while (const _EventParmsIn* taken = m_eventQueue.TakeFront()) {
        const _EventParmsIn& event = *taken;
        char* const buffer = static_cast<char*>(event.payload);
        const uint32_t key = EventDispatchKey(event.type);
        const uint32_t flags = event.flags;
        WriteCall callWrite(event);
        // The core holds the buffer across every call, so that a receiver releasing
        // at once from another thread cannot free it while later receivers are still
        // handed it. A reference that cannot be prepared skips the delivery it
        // guards: handing out a buffer nobody counts would let it be freed under its
        // holder.
        //
        // The extent is read anew after each call; the table only changes at start
        // and stop, when no event is dispatched.
        for (size_t i = 0; i < m_plugins.Size(); ++i) {
            const PLUGININFO& plugin = m_plugins[i];
            if (!plugin.library)
                continue;
            const uint32_t id = plugin.loadParms.id;
            uint32_t code = 0;
            if ((flags & EVENT_BROADCAST) && id != event.sourceId)
                code = IOCTL_EVENT_BROADCAST;
            else if (flags & EVENT_CONTROL)
                code = IOCTL_EVENT_CONTROL;
            if (code ? !plugin.IOCTL
                     : !plugin.Write || !plugin.loadParms.supportsWrite ||
                           !EventMatches(key, flags, plugin.loadParms.routeMasks))
                continue;
            if (buffer && !m_bufferRefs.BeginCall(buffer, id)) {
                m_skippedDeliveries.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            m_stopWatchdog.DispatchCall(plugin.fileName, code ? "IOCTL" : "Write");
            const uint32_t keep = code ? CallIOCTL(plugin.IOCTL, code, event) : callWrite(plugin.Write);
            m_stopWatchdog.DispatchReturned();
            if (buffer)
                m_bufferRefs.EndCall(keep != 0);
        }
        if (buffer && m_bufferRefs.EndDispatch(buffer)) {
            // Readers first: once freed, the address may come back for a new buffer.
            WakeReaders(buffer);
            free(buffer);
        }
    }
}
