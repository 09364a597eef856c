#include "plugins/load_rules.h"

#include <unistd.h>

namespace {

const uint32_t kFirstPluginId = 0x60000;

}  // namespace

namespace zo {

bool StrictLibraryChecks() { return geteuid() == 0; }

LoadVerdict CLoadedIds::Judge(int result, const _LoadParmsOut& out)
{
    if (result != 0 || out.error != 0)
        return LoadVerdict::kFailed;
    return m_ids.insert(out.id).second ? LoadVerdict::kAccepted : LoadVerdict::kDuplicateId;
}

bool GoesFirst(uint32_t id) { return id == kFirstPluginId; }

}  // namespace zo
