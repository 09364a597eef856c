/*
 * Gives a test a live record of what its hooked plugins are asked to do. Installing a copy writes
 * the address of the hook function into that copy's configuration, and each call through that
 * address appends to one shared list and then runs the observer, if one is set. The readers return
 * copies taken under the same lock, so plugin threads may go on reporting meanwhile.
 */
#include "support/hooked_plugin.h"

#include <stdint.h>
#include <stdio.h>

#include <mutex>

namespace zotest {

namespace {

std::mutex g_lock;  // guards g_calls and g_observer
std::vector<std::string> g_calls;
std::function<void(const std::string&, const std::string&)> g_observer;

void Hook(const char* fileName, const char* entry)
{
    std::function<void(const std::string&, const std::string&)> observer;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_calls.push_back(std::string(fileName) + " " + entry);
        // The observer is copied and called after the lock is dropped, because the mutex is not
        // recursive and an observer may itself call HookedCalls.
        observer = g_observer;
    }
    if (observer)
        observer(fileName, entry);
}

}  // namespace

std::string InstallHooked(const std::string& dir, const std::string& fileName, const ProbeConfig& config)
{
    char address[32];
    snprintf(address, sizeof address, "0x%llx", (unsigned long long)(uintptr_t)&Hook);
    ProbeConfig withHook = config;
    withHook.push_back({"hook", address});
    return InstallProbe(dir, fileName, withHook, "hooked");
}

std::vector<std::string> HookedCalls()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_calls;
}

std::vector<std::string> HookedCalls(const std::string& entry)
{
    std::vector<std::string> files;
    for (const std::string& call : HookedCalls()) {
        // Splits at the last space, so a file name may hold spaces: "my copy.so Open" gives "my
        // copy.so" and "Open".
        const auto space = call.rfind(' ');
        if (call.substr(space + 1) == entry)
            files.push_back(call.substr(0, space));
    }
    return files;
}

void ClearHookedCalls()
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.clear();
    g_observer = nullptr;
}

void SetHookedObserver(std::function<void(const std::string&, const std::string&)> observer)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_observer = std::move(observer);
}

}  // namespace zotest
