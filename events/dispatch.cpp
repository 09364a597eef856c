// The dispatch thread's loop and the drain of the event queue.
#include "events/dispatch.h"

#include <stdlib.h>

#include <type_traits>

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
    using Slot = CCoreCounters::Slot;
    // Each receiver's row, found once per drain; the sender's, once per sender in a row.
    // Receivers past the rows are counted together in the overflow slot.
    Slot* slots[CCoreCounters::kSlots];
    const size_t counted = receivers.size() < CCoreCounters::kSlots ? receivers.size() : CCoreCounters::kSlots;
    for (size_t i = 0; i < counted; ++i)
        slots[i] = &m_counters.DispatchSlot(m_counters.SlotOf(receivers[i].id));
    Slot& overflow = m_counters.DispatchSlot(CCoreCounters::kOverflow);
    const uint32_t uncounted = static_cast<uint32_t>(receiverCount - counted);
    // The offers each receiver passed by and its IOCTL calls since the last flush, at
    // its index (those past the rows at counted's): a call it is given costs no
    // counting, and counting needs no row pointer.
    uint32_t passed[CCoreCounters::kSlots + 1], ioctls[CCoreCounters::kSlots + 1];
    for (size_t i = 0; i <= counted; ++i)
        passed[i] = ioctls[i] = 0;
    uint32_t lastSource = 0;
    Slot* sender = &overflow;
    // Counting down to the next timed event; its value at the last flush tells how
    // many events every receiver was offered since, and at the start of the sender's
    // run how many that sender sent.
    uint32_t toSample = m_counters.ToSample();
    uint32_t flushedAt = toSample;
    uint32_t runFrom = toSample;
    // Out of line, so that the loop's own words need not live in memory for it.
    const auto flush = [&slots, counted, &overflow, uncounted, &passed, &ioctls](Slot* last, uint32_t offered)
        __attribute__((noinline, cold)) {
            const auto add = [&](Slot& slot, uint32_t offers, size_t k) {
                slot.offeredNow += offers;
                slot.passedNow += passed[k];
                slot.ioctlCallsNow += ioctls[k];
                passed[k] = ioctls[k] = 0;
            };
            for (size_t i = 0; i < counted; ++i)
                add(*slots[i], offered, i);
            add(overflow, offered * uncounted, counted);
            // A row two receivers share is flushed twice: the second adds nothing.
            for (size_t i = 0; i < counted; ++i)
                slots[i]->Flush();
            overflow.Flush();
            last->Flush();
        };
    // While every receiver has a row of its own, one loop over them: a second loop's
    // setup, or the choice of it at every event, cost the dispatch thread a tenth more
    // instructions an event.
    const auto drain = [&](auto allCounted) __attribute__((always_inline)) {
#else
    const auto drain = [&]() __attribute__((always_inline)) {
#endif
        while (const _EventParmsIn* taken = m_queue.TakeFront()) {
            const _EventParmsIn& event = *taken;
#if ZO_WITH_COUNTERS
            if (event.sourceId != lastSource) {
                sender->sentNow += runFrom - toSample;
                sender->Flush();
                lastSource = event.sourceId;
                sender = &m_counters.DispatchSlot(m_counters.SlotOf(lastSource));
                runFrom = toSample;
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
            // One receiver's turn, given with its index in the counting words and whether
            // its call is timed. Inlined into each loop below, so that no delivery has to
            // choose its row.
            const auto deliver = [&](const CPluginTable::Receiver& r, auto... counting) __attribute__((always_inline)) {
                uint32_t code = 0;
                if (ioctlRules) {
                    if ((flags & EVENT_BROADCAST) && r.id != event.sourceId)
                        code = IOCTL_EVENT_BROADCAST;
                    else if (flags & EVENT_CONTROL)
                        code = IOCTL_EVENT_CONTROL;
                }
#if ZO_WITH_COUNTERS
                const auto pass = [&](size_t k, bool) { ++passed[k]; };
#endif
                if (code ? !r.ioctl : !r.write || !matches(r.routeMasks)) {
#if ZO_WITH_COUNTERS
                    pass(counting...);
#endif
                    return;
                }
                if (buffer && !m_bufferRefs.BeginCall(buffer, r.id)) {
#if ZO_WITH_COUNTERS
                    pass(counting...);
#endif
                    m_skippedDeliveries.fetch_add(1, std::memory_order_relaxed);
                    return;
                }
                m_stopWatchdog.DispatchCall(*r.fileName, code ? "IOCTL" : "Write");
                const auto call = [&] { return code ? CallIOCTL(r.ioctl, code, event) : callWrite(r.write); };
#if ZO_WITH_COUNTERS
                const auto countedCall = [&](size_t k, bool timed) __attribute__((always_inline)) {
                    if (code)
                        ++ioctls[k];
                    return timed ? CCoreCounters::Timed(k < counted ? *slots[k] : overflow, call) : call();
                };
                const uint32_t keep = countedCall(counting...);
#else
                const uint32_t keep = call();
#endif
                m_stopWatchdog.DispatchReturned();
                if (buffer)
                    m_bufferRefs.EndCall(keep != 0);
            };
#if ZO_WITH_COUNTERS
            // The timed event has a loop of its own, and flushes after it.
            if (__builtin_expect(--toSample == 0, 0)) {
                for (size_t i = 0; i < receiverCount; ++i)
                    deliver(firstReceiver[i], i < counted ? i : counted, true);
                sender->sentNow += runFrom;
                flush(sender, flushedAt);
                toSample = flushedAt = runFrom = m_counters.NextGap();
            } else if (allCounted) {
                for (size_t i = 0; i < receiverCount; ++i)
                    deliver(firstReceiver[i], i, false);
            } else {
                size_t i = 0;
                for (; i < counted; ++i)
                    deliver(firstReceiver[i], i, false);
                for (; i < receiverCount; ++i)
                    deliver(firstReceiver[i], counted, false);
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
    };
#if ZO_WITH_COUNTERS
    if (counted == receiverCount)
        drain(std::true_type());
    else
        drain(std::false_type());
    sender->sentNow += runFrom - toSample;
    flush(sender, flushedAt - toSample);
    m_counters.SetToSample(toSample);
#else
    drain();
#endif
}
