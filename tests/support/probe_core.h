// A core whose plugin table is filled by hand with loaded copies of test plugins,
// for tests of admission, plugin threads and the reader registry without the loader.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "support/probe.h"
#include "support/test_support.h"

namespace zotest {

// An ordinary event record: size and version filled, body zero.
_EventParmsIn MakeEvent(uint32_t sourceId, uint32_t flags, uint32_t type = 0, const void* payload = nullptr,
                        uint32_t payloadSize = 0, uint32_t requestId = 0);

// Sends through the plugins' callback and answers the result written.
int32_t Send(const _EventParmsIn& event);


class ProbeCore {
public:
    ProbeCore();
    // Shuts down if the test did not.
    ~ProbeCore();
    ProbeCore(const ProbeCore&) = delete;
    ProbeCore& operator=(const ProbeCore&) = delete;

    // Installs a copy of a test plugin as dir/fileName with its configuration, calls
    // its Load with the core's callback and appends its record to the table.
    // Answers the copy's path.
    std::string Add(const std::string& fileName, const ProbeConfig& config, const std::string& library = "probe");
    // The table entry of the copy installed as fileName.
    PLUGININFO& Plugin(const std::string& path);
    // A function the copy at path exports beyond the plugin interface.
    template <class F> F Hook(const std::string& path, const char* name) { return reinterpret_cast<F>(Symbol(path, name)); }

    void OpenAll();
    bool StartDispatch() { return core.InitEventHandler(); }
    bool StopDispatch() { return core.CleanupEventHandler(); }
    // Dispatches what is queued on the calling thread.
    void Drain() { core.ProcessEvents(); }

    // The queued records in order (payload pointers as queued).
    std::vector<_EventParmsIn> Queued();
    size_t QueueSize();

    // The stop sequence: ends dispatch, closes every plugin in table order, waits
    // until every thread started since construction has ended, unloads the plugins,
    // releases the libraries and frees what is still queued.
    void Shutdown();

    TempDir dir;
    dvrcore core;

private:
    void* Symbol(const std::string& path, const char* name);

    int m_threadsBefore;
    bool m_shutDown = false;
};

}  // namespace zotest
