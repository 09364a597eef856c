// Quarantine: a plugin blamed by enough crash records since the last clean stop
// is skipped at the start, until the operator forgives it or replaces its file.
// The records are the whole state: a clean stop removes those of every plugin that
// is not quarantined, forgiving removes the plugin's own.
//
// Main thread only: configured before the start, asked while loading, told of a
// clean stop.
#pragma once

#include <string>
#include <vector>

#include "plugins/crash_records.h"

class CQuarantine {
public:
    // threshold: how many records quarantine a plugin; 0 (the default) turns the
    // quarantine off, and a clean stop still removes every record.
    void Configure(unsigned threshold, const std::string& folder)
    {
        m_threshold = threshold;
        m_folder = folder;
    }

    // At the start, before the plugin file at path is loaded: true when it is
    // quarantined, which is then logged with its records and how to clear it.
    bool Holds(const std::string& path, const std::string& fileName);
    // The file names quarantined at this start, in load order.
    const std::vector<std::string>& Quarantined() const { return m_quarantined; }

    // After a stop that ran to its end.
    void CleanStop();

    // Removes the records that blame the plugin named file (a file name, or a path
    // whose file name counts), or every record when file is empty. Returns them.
    static std::vector<zo::CCrashRecord> Forgive(const std::string& folder, const std::string& file);

private:
    unsigned m_threshold = 0;
    std::string m_folder;
    bool m_read = false;                   // m_records holds the folder's records
    std::vector<zo::CCrashRecord> m_records;
    std::vector<std::string> m_quarantined;
    std::vector<std::string> m_kept;       // records of the quarantined plugins
};
