// Closing and unloading the plugins, and their closing order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <utility>

#include "plugins/plugin_info.h"

class CPluginTable;
class CStopWatchdog;

// The name is the system's own: it watches nothing, it orders the table for closing.
// True when a closes before b: mask 5 of a is greater than mask 5 of b, unsigned.
// A strict weak ordering.
bool compare_watchdogServices(const PLUGININFO& a, const PLUGININFO& b);

class CPluginCloser {
public:
    // What unloading asks of the rest of the core: to drop the payload references a
    // plugin still keeps, freeing what nobody else holds, and to wait until no
    // core thread is left in the given entry points (false when time ran out).
    struct Hooks {
        std::function<void(uint32_t owner)> dropOwner;
        std::function<bool(const void* const* entryPoints, int count, unsigned timeoutMs)> waitUntilIdle;
    };

    // Everything is the core's and outlives the object; librariesRemain is set
    // when a plugin's code stays mapped.
    CPluginCloser(CPluginTable& plugins, CStopWatchdog& stopWatchdog, const unsigned& leaveCodeTimeoutMs,
                  bool& librariesRemain, Hooks hooks)
        : m_plugins(plugins), m_stopWatchdog(stopWatchdog), m_leaveCodeTimeoutMs(leaveCodeTimeoutMs),
          m_librariesRemain(librariesRemain), m_hooks(std::move(hooks))
    {
    }
    CPluginCloser(const CPluginCloser&) = delete;
    CPluginCloser& operator=(const CPluginCloser&) = delete;

    // Main thread, at the stop once dispatch has ended: sorts the table into its
    // closing order and closes every plugin. Answers 1.
    int Close();
    // Main thread, after Close: unloads every plugin in table order, releases its
    // library and empties the table. Answers 1.
    int Unload();

private:
    CPluginTable& m_plugins;
    CStopWatchdog& m_stopWatchdog;
    const unsigned& m_leaveCodeTimeoutMs;
    bool& m_librariesRemain;
    const Hooks m_hooks;
};
