// Copies of the hooked plugin (tests/plugins/hooked.c): each reports its calls to
// this process as they happen, so a test sees the order across plugins and can look
// at the core from inside a call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/probe.h"

namespace zotest {

// Copies hooked.so to dir/fileName with its configuration (id, mask5, wantsWorker,
// openResult) and the address of this process's hook; returns the full path.
std::string InstallHooked(const std::string& dir, const std::string& fileName, const ProbeConfig& config = {});

// Every call reported since the last Clear, as "<file name> <entry>", in order.
std::vector<std::string> HookedCalls();
// Only the calls to one entry, as file names.
std::vector<std::string> HookedCalls(const std::string& entry);
void ClearHookedCalls();

// Runs inside every reported call, on the plugin's calling thread, after the call
// was recorded; replaced by the next SetHookedObserver, cleared by ClearHookedCalls.
void SetHookedObserver(std::function<void(const std::string& fileName, const std::string& entry)> observer);

}  // namespace zotest
