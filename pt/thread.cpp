// Threads on POSIX threads.
#include "pt/thread.h"

#include <errno.h>
#include <time.h>

#include "base/alloc_fault.h"
#include "base/thread_note.h"

namespace pt {

pthread_id_t pthrself() { return pthread_self(); }

bool pthrequal(pthread_id_t id) { return pthread_equal(id, pthread_self()) != 0; }

void psleep(unsigned milliseconds)
{
    timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

thread::thread(bool autofree) : m_autofree(autofree), m_id(pthread_id_t()), m_handle() {}

thread::~thread()
{
    // A derived destructor normally waited already; this keeps an owned thread
    // from outliving its object if it did not.
    if (!m_autofree)
        waitfor();
}

bool thread::start()
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setdetachstate(&attr, m_autofree ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    m_running = true;
    // Written before the thread exists: an autofree thread may be gone by the time
    // pthread_create returns, so nothing of the object is touched afterwards.
    const bool autofree = m_autofree;
    if (!autofree)
        m_joinable = true;
    pthread_id_t id;
    // A thread the system cannot make room for is refused as pthread_create does.
    const int rc = zo::CAllocFault::Fails() ? EAGAIN : pthread_create(&id, &attr, &thread::Entry, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        m_running = false;
        m_joinable = false;
        return false;
    }
    if (!autofree)
        m_handle = id;
    return true;
}

void* thread::Entry(void* arg)
{
    thread* self = static_cast<thread*>(arg);
    self->m_id = pthread_self();
    zo::BeginThread();
    self->execute();
    self->cleanup();
    zo::EndThread();
    self->m_running = false;
    if (self->m_autofree) {
        delete self;
    } else {
        self->m_finished = true;
    }
    return nullptr;
}

void thread::signal()
{
    if (!m_signaled.exchange(true))
        m_relaxsem.post();
}

void thread::waitfor()
{
    if (m_joinable) {
        m_joinable = false;
        pthread_join(m_handle, nullptr);
    }
}

}  // namespace pt
