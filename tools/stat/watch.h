// The watch view: a screen redrawn every second with rates, a row per plugin.
#pragma once

#include <string>

#include "tools/stat/segment_reader.h"

namespace zostat {

enum class SortBy { kBusy, kSent, kCalls, kId };

// The screen for now against before, interval seconds apart (before empty: no rates).
std::string WatchScreen(const Snapshot& now, const Snapshot* before, double interval, SortBy sort,
                        const std::string& directory);

}  // namespace zostat
