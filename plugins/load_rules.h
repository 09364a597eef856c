// What the loader decides about a plugin once its library is mapped: whether its
// Load admits it and where it goes in the table. The examine tool asks the same
// questions, so the two cannot come to different answers.
#pragma once

#include <stdint.h>

#include <set>
#include <string>

#include "zodvr/plugin.h"

namespace zo {

enum class LoadVerdict {
    kAccepted,
    kFailed,       // Load returned non-zero or left error set
    kDuplicateId,  // an earlier plugin, or the core, holds the id
};

// The ids taken while one load runs, CORE_ID among them from the start: it tags
// the dispatch thread's reference on every buffer, so a plugin under that id would
// lose its kept buffers.
class CLoadedIds {
public:
    CLoadedIds() : m_ids{CORE_ID} {}

    // The verdict on one Load's result and output record; an accepted plugin takes
    // its id.
    LoadVerdict Judge(int result, const _LoadParmsOut& out);

private:
    std::set<uint32_t> m_ids;
};

// Why the loader passes over a library: it exports no Load.
extern const char kNoLoadText[];

// Why a Load's verdict keeps its plugin out, as the operator is told: "load returned
// 1 error 0", "ID 0x00004C4F already loaded"; empty for an accepted plugin.
std::string LoadVerdictText(LoadVerdict verdict, int result, const _LoadParmsOut& out);

// Whether a plugin of this id is put ahead of every other in the table, and so
// opened first.
bool GoesFirst(uint32_t id);

}  // namespace zo
