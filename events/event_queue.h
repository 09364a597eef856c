// The event queue between admission and the dispatch thread: the queued records,
// the trigger that wakes dispatch and the bound on the bytes they hold.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <atomic>
#include <deque>
#include <vector>

#include "base/alloc_fault.h"
#include "events/queue_budget.h"
#include "pt/sync.h"
#include "zodvr/plugin.h"

// Events accepted and not yet dispatched, oldest first. A queued record that carries
// a payload owns the heap copy admission made of it. Admission reserves an event's
// bytes in Budget() before it copies the payload, since a refusal must cost no
// allocation; the queue gives them back as the event leaves it.
class CEventQueue {
public:
    CEventQueue() { pthread_mutex_init(&m_queueLock, nullptr); }
    ~CEventQueue() { pthread_mutex_destroy(&m_queueLock); }
    CEventQueue(const CEventQueue&) = delete;
    CEventQueue& operator=(const CEventQueue&) = delete;

    // The auto-reset trigger lives from the start of the core to its stop, so every
    // call of the plugins' callback between them finds it.
    void CreateTrigger() { m_pEventTrigger = new pt::trigger(true, false); }
    void DeleteTrigger()
    {
        delete m_pEventTrigger;
        m_pEventTrigger = nullptr;
    }
    bool HasTrigger() const { return m_pEventTrigger != nullptr; }
    // A post made while dispatch is busy is kept for its next wait.
    void Post() { m_pEventTrigger->post(); }
    void Wait() { m_pEventTrigger->wait(); }

    CQueueBudget& Budget() { return m_queueBudget; }
    const CQueueBudget& Budget() const { return m_queueBudget; }

    // Appends event, whose bytes admission has reserved; false, with nothing
    // queued, when the queue could not grow.
    bool Push(const _EventParmsIn& event)
    {
        bool pushed = true;
        pthread_mutex_lock(&m_queueLock);
        try {
            m_eventQueue.push_back(event);
        } catch (const std::bad_alloc&) {
            pushed = false;
        }
        pthread_mutex_unlock(&m_queueLock);
        return pushed;
    }
    // Takes the oldest event and gives back its bytes; false when none is queued or
    // a stop of dispatch was asked for.
    bool TakeFront(_EventParmsIn& event)
    {
        pthread_mutex_lock(&m_queueLock);
        // A stop ends the drain after the current event: senders that go on at full
        // speed would otherwise keep the queue from ever running empty.
        const bool taken = !m_eventQueue.empty() && !m_bStopDispatch.load(std::memory_order_relaxed);
        if (taken) {
            event = m_eventQueue.front();
            m_eventQueue.pop_front();
        }
        pthread_mutex_unlock(&m_queueLock);
        if (taken)
            m_queueBudget.Release(CQueueBudget::EventBytes(event.payloadSize));
        return taken;
    }
    // Frees every event still queued, oldest first, with its payload copy; they are
    // never dispatched.
    void Discard();

    // Set by the stop of the dispatch thread, cleared by its start.
    void StopDispatch(bool stop) { m_bStopDispatch = stop; }

    size_t Size();
    bool Empty() { return Size() == 0; }
    // For tests and tools: copies of the queued records in order, payload pointers
    // as queued. A copy that cannot be allocated throws std::bad_alloc with the lock
    // left free and the queue unchanged.
    std::vector<_EventParmsIn> Snapshot();
    // For tests and tools: takes every queued record in order, giving back their
    // bytes; the caller owns their payload copies. Throws as Snapshot does.
    std::vector<_EventParmsIn> TakeAll();

private:
    pthread_mutex_t m_queueLock;  // guards m_eventQueue
    std::deque<_EventParmsIn, zo::FaultAllocator<_EventParmsIn>> m_eventQueue;  // m_queueLock
    // Set and cleared by the core's start and stop only.
    pt::trigger* m_pEventTrigger = nullptr;
    // The bytes m_eventQueue holds, against a share of the process memory limit set
    // at start; lock-free.
    CQueueBudget m_queueBudget;
    // The drain under way ends after its current event; lock-free.
    std::atomic<bool> m_bStopDispatch{false};
};
