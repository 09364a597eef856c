// Crash records as the service reads them back: one file per crash in the records
// folder, "<time>-<pid>.crash", lines "key=value" (plugin, path, size, mtime,
// time, signal, cause, role), written by the crash handler.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zo {

struct CCrashRecord {
    std::string file;    // the record's own path
    std::string plugin;  // the file name of the plugin blamed; "" when none was
    std::string path;    // where that plugin was loaded from
    int64_t size = -1;   // its size and modification time then
    int64_t mtime = -1;
    int64_t time = 0;    // seconds since the epoch
    int signal = 0;      // 0: the start outlasted its deadline
    std::string cause;   // "SIGSEGV", "start deadline"
    std::string role;    // the thread's role
};

// The folder of crash records of a service directory: "crashes" in it.
std::string CrashRecordsFolder(const std::string& serviceDirectory);

// Every record in folder, oldest first; none when the folder is missing.
std::vector<CCrashRecord> ReadCrashRecords(const std::string& folder);

// Whether the record blames the plugin file at path as it is now: the same path,
// size and modification time. A replaced file is another plugin.
bool BlamesFile(const CCrashRecord& record, const std::string& path);

// "<cause> on <role> at <UTC time>": one record for the operator.
std::string RecordText(const CCrashRecord& record);

}  // namespace zo
