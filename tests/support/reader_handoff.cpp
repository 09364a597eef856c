#include "support/reader_handoff.h"

#include <vector>

#include "pt/sync.h"
#include "support/test_support.h"
#include "threads/stored_provider.h"

namespace zotest {

bool ReaderWaitsInHandOff(dvrcore& core, unsigned long threadId)
{
    std::vector<const pt::semaphore*> handoffs;
    pthread_mutex_lock(&core.m_registryLock);
    for (const auto& reader : core.m_readers)
        if (threadId == 0 || reader.first == threadId)
            handoffs.push_back(&reader.second->handoff);
    pthread_mutex_unlock(&core.m_registryLock);
    // Only the addresses are compared: an entry may go meanwhile.
    for (const pt::semaphore* handoff : handoffs)
        if (SleepsOnRange(handoff, sizeof *handoff))
            return true;
    return false;
}

}  // namespace zotest
