// The thread class of the threading layer and the thread-identity helpers.
#pragma once

#include <pthread.h>

#include <atomic>


#include "pt/sync.h"

namespace pt {

typedef pthread_t pthread_id_t;

// The calling thread's system id, and whether id names the calling thread.
pthread_id_t pthrself();
bool pthrequal(pthread_id_t id);

// Sleeps the calling thread for the given number of milliseconds.
void psleep(unsigned milliseconds);

// A thread running execute() and then cleanup() once. With autofree on the thread
// is detached and deletes its object after cleanup; nobody may touch it after
// start() succeeded. With autofree off the owner polls get_finished() or calls
// waitfor(), then deletes it.
class thread {
public:
    explicit thread(bool autofree);
    virtual ~thread();
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    // Starts the thread; false when the system refused to create it, in which
    // case the object was not started and still belongs to the caller.
    bool start();
    // Asks the thread to end: sets the signalled state and wakes relax().
    void signal();
    // Waits for a thread started with autofree off to end.
    void waitfor();

    bool get_signaled() const { return m_signaled.load(); }
    // Set once execute() and cleanup() have both returned.
    bool get_finished() const { return m_finished.load(); }
    bool get_running() const { return m_running.load(); }
    // The thread's system id; valid on the thread itself from the start of execute().
    pthread_id_t get_id() const { return m_id.load(); }

protected:
    virtual void execute() = 0;
    virtual void cleanup() = 0;

    // Waits up to msecs milliseconds on the thread's own timed semaphore; signal()
    // cuts the wait short. True when it was cut short.
    bool relax(int msecs) { return m_relaxsem.wait(msecs); }

    timedsem m_relaxsem;

private:
    static void* Entry(void* arg);

    const bool m_autofree;
    std::atomic<pthread_id_t> m_id;
    pthread_id_t m_handle;  // owner's thread only: what waitfor() joins
    std::atomic<bool> m_signaled{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_finished{false};
    bool m_joinable = false;  // owner's thread only
};

}  // namespace pt
