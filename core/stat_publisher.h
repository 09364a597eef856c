// Publishes the service's counters in its counters segment: the scheduler gathers
// them from the parts that keep them, about ten times a second.
#pragma once

#include <stdint.h>

#include <string>

#include "core/stat_segment.h"
#include "zodvr/plugin.h"

class dvrcore;

class CStatPublisher {
public:
    // How often the scheduler publishes, and how many of those also walk the kept
    // buffers, which takes each lock of the payload references in turn.
    static const unsigned kWalkEvery = 10;

    CStatPublisher() = default;
    CStatPublisher(const CStatPublisher&) = delete;
    CStatPublisher& operator=(const CStatPublisher&) = delete;

    // Main thread. Makes the segment at path; until then, and after Remove, the
    // other calls do nothing.
    bool Create(const std::string& path);
    bool Active() const { return m_segment.IsOpen(); }
    // Main thread, once the table stands and before the scheduler starts: the
    // plugins' rows and their own counters.
    void Bind(dvrcore& core);
    // Main thread, once the scheduler has ended and before the plugins close: the
    // plugins' own counters are no longer read.
    void Unbind();
    // Scheduler thread.
    void Publish(dvrcore& core);
    // Main thread, at the clean stop.
    void Remove() { m_segment.Remove(); }

private:
    struct Own {
        const _PluginCounter* table = nullptr;
        uint32_t count = 0;
    };

    zo::stat::CStatSegment m_segment;
    // Main thread while the scheduler is not running, then the scheduler's.
    zo::stat::Row m_rows[zo::stat::kMaxRows] = {};
    Own m_own[zo::stat::kMaxRows];
    uint32_t m_rowCount = 0;
    int64_t m_startUs = 0;
    // The scheduler's.
    zo::stat::Core m_core = {};
    unsigned m_walkTurn = 0;
};
