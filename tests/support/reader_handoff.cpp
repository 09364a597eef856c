#include "support/reader_handoff.h"

#include "pt/sync.h"
#include "support/test_support.h"

namespace zotest {

bool ReaderWaitsInHandOff(CReaderRegistry& registry, unsigned long threadId)
{
    // Only the addresses are compared: an entry may go meanwhile.
    for (const auto& reader : registry.HandOffs())
        if ((threadId == 0 || reader.first == threadId) && SleepsOnRange(reader.second, sizeof *reader.second))
            return true;
    return false;
}

}  // namespace zotest
