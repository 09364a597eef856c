/*
 * Judges a plugin's Load by its result, the error it left and the uniqueness of its id, words a
 * refusal for the log, and picks the one id that goes to the front.
 */
#include "plugins/load_rules.h"

#include <stdio.h>

namespace {

const uint32_t kFirstPluginId = 0x60000;

}  // namespace

namespace zo {

LoadVerdict CLoadedIds::Judge(int result, const _LoadParmsOut& out)
{
    if (result != 0 || out.error != 0)
        return LoadVerdict::kFailed;
    // A failed Load has returned above, so it takes no id and a later plugin may still use it.
    return m_ids.insert(out.id).second ? LoadVerdict::kAccepted : LoadVerdict::kDuplicateId;
}

const char kNoLoadText[] = "it exports no Load";

std::string LoadVerdictText(LoadVerdict verdict, int result, const _LoadParmsOut& out)
{
    switch (verdict) {
    case LoadVerdict::kAccepted:
        break;
    case LoadVerdict::kFailed:
        return "load returned " + std::to_string(result) + " error " + std::to_string(static_cast<int>(out.error));
    case LoadVerdict::kDuplicateId: {
        char id[16];
        snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(out.id));
        return std::string("ID ") + id + " already loaded";
    }
    }
    return std::string();
}

bool GoesFirst(uint32_t id) { return id == kFirstPluginId; }

}  // namespace zo
