// The dispatch thread's loop and the drain of the event queue.
#include "events/dispatch.h"

#include <stdlib.h>

#include "base/thread_note.h"
#include "events/core_counters.h"
#include "events/event_handler_thread.h"
#include "events/event_queue.h"
#include "events/reference_counter.h"
#include "plugins/plugin_table.h"
#include "plugins/records.h"
#include "plugins/stop_watchdog.h"
#include "pt/sync.h"
#include "threads/reader_registry.h"

void EventHandlerThread::execute()
{
    zo::g_threadNote.role = "dispatch thread";
    CDispatcher& dispatcher = zo::events::DispatcherOf(m_pCore);
    while (!get_signaled()) {
        dispatcher.Wait();
        zo::events::ProcessEvents(m_pCore);
        dispatcher.SealIfDrained();
    }
}

void CDispatcher::Wait()
{
    m_queue.Wait();
#if ZO_WITH_COUNTERS
    m_counters.Woke();
#endif
}

void CDispatcher::SealIfDrained() { m_queue.SealIfDrained(); }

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

// An event's routing: it reaches a receiver through Write when one of the masks its
// route bits select holds every bit of its key. Those masks are found once per event,
// so that a receiver costs a test per route bit set rather than one per mask.
class RouteMatch {
public:
    RouteMatch(uint32_t type, uint32_t flags) : m_key(EventDispatchKey(type))
    {
        for (int m = 0; m < EVENT_ROUTE_COUNT; ++m)
            if (flags & EventRouteBit(m))
                m_masks[m_count++] = static_cast<uint8_t>(m);
    }
    bool operator()(const uint32_t (&routeMasks)[EVENT_ROUTE_COUNT]) const
    {
        // Most events carry one route bit.
        if (m_count == 1)
            return (m_key & routeMasks[m_masks[0]]) == m_key;
        for (unsigned i = 0; i < m_count; ++i)
            if ((m_key & routeMasks[m_masks[i]]) == m_key)
                return true;
        return false;
    }

private:
    const uint32_t m_key;
    unsigned m_count = 0;
    uint8_t m_masks[EVENT_ROUTE_COUNT];
};

}  // namespace

void CDispatcher::Drain()
{
    // The table only changes at start and stop, when no event is dispatched.
    const CPluginTable::ReceiverList& receivers = m_plugins.Receivers();
    // Read once: the calls below are opaque, and would make the compiler read them anew.
    const CPluginTable::Receiver* const firstReceiver = receivers.data();
    const size_t receiverCount = receivers.size();
#if ZO_WITH_COUNTERS
    // Each receiver's row, found once per drain; the sender's, once per sender in a row.
    CCoreCounters::Slot* slots[CCoreCounters::kSlots];
    const size_t counted = receivers.size() < CCoreCounters::kSlots ? receivers.size() : CCoreCounters::kSlots;
    for (size_t i = 0; i < counted; ++i)
        slots[i] = &m_counters.DispatchSlot(m_counters.SlotOf(receivers[i].id));
    CCoreCounters::Slot& overflow = m_counters.DispatchSlot(CCoreCounters::kOverflow);
    uint32_t lastSource = 0;
    CCoreCounters::Slot* sender = &overflow;
    uint32_t unflushed = 0;
    // Out of line and given its slots by value, so that the loop's own words need not
    // live in memory for it.
    const auto flush = [&slots, counted, &overflow](CCoreCounters::Slot* last) __attribute__((noinline, cold)) {
        for (size_t i = 0; i < counted; ++i)
            slots[i]->Flush();
        overflow.Flush();
        last->Flush();
    };
#endif
    while (const _EventParmsIn* taken = m_queue.TakeFront()) {
        const _EventParmsIn& event = *taken;
#if ZO_WITH_COUNTERS
        if (event.sourceId != lastSource) {
            sender->Flush();
            lastSource = event.sourceId;
            sender = &m_counters.DispatchSlot(m_counters.SlotOf(lastSource));
        }
        ++sender->sentNow;
        if (++unflushed == CCoreCounters::kFlushEvery) {
            flush(sender);
            unflushed = 0;
        }
#endif
        char* const buffer = static_cast<char*>(event.payload);
        const uint32_t flags = event.flags;
        const RouteMatch matches(event.type, flags);
        WriteCall callWrite(event);
        // The core holds the buffer across every call, so that a receiver releasing
        // at once from another thread cannot free it while later receivers are still
        // handed it. A reference that cannot be prepared skips the delivery it
        // guards: handing out a buffer nobody counts would let it be freed under its
        // holder.
        const bool ioctlRules = flags & (EVENT_BROADCAST | EVENT_CONTROL);
        // One receiver's turn, given with the counters the row it is counted in. Inlined
        // into each loop below, so that no delivery has to choose its row.
        const auto deliver = [&](const CPluginTable::Receiver& r, auto&... slot) __attribute__((always_inline)) {
            uint32_t code = 0;
            if (ioctlRules) {
                if ((flags & EVENT_BROADCAST) && r.id != event.sourceId)
                    code = IOCTL_EVENT_BROADCAST;
                else if (flags & EVENT_CONTROL)
                    code = IOCTL_EVENT_CONTROL;
            }
            if (code ? !r.ioctl : !r.write || !matches(r.routeMasks))
                return;
            if (buffer && !m_bufferRefs.BeginCall(buffer, r.id)) {
                m_skippedDeliveries.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            m_stopWatchdog.DispatchCall(*r.fileName, code ? "IOCTL" : "Write");
#if ZO_WITH_COUNTERS
            const uint32_t keep = CCoreCounters::Delivery(slot..., code != 0, [&] {
                return code ? CallIOCTL(r.ioctl, code, event) : callWrite(r.write);
            });
#else
            const uint32_t keep = code ? CallIOCTL(r.ioctl, code, event) : callWrite(r.write);
#endif
            m_stopWatchdog.DispatchReturned();
            if (buffer)
                m_bufferRefs.EndCall(keep != 0);
        };
#if ZO_WITH_COUNTERS
        // Receivers past the rows are counted together in the overflow slot. While
        // every receiver has a row of its own, one loop: the second's setup, or a
        // choice of row per receiver, cost the dispatch thread a tenth more
        // instructions an event.
        if (counted == receiverCount) {
            for (size_t i = 0; i < receiverCount; ++i)
                deliver(firstReceiver[i], *slots[i]);
        } else {
            size_t i = 0;
            for (; i < counted; ++i)
                deliver(firstReceiver[i], *slots[i]);
            for (; i < receiverCount; ++i)
                deliver(firstReceiver[i], overflow);
        }
#else
        for (size_t i = 0; i < receiverCount; ++i)
            deliver(firstReceiver[i]);
#endif
        if (buffer && m_bufferRefs.EndDispatch(buffer)) {
            // Readers first: once freed, the address may come back for a new buffer.
            m_readers.Wake(buffer);
            free(buffer);
        }
    }
#if ZO_WITH_COUNTERS
    flush(sender);
#endif
}
