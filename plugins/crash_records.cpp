#include "plugins/crash_records.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>

namespace zo {

std::string CrashRecordsFolder(const std::string& serviceDirectory) { return serviceDirectory + "/crashes"; }

namespace {

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

CCrashRecord ReadRecord(const std::string& file)
{
    CCrashRecord r;
    r.file = file;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "plugin")
            r.plugin = value;
        else if (key == "path")
            r.path = value;
        else if (key == "size")
            r.size = strtoll(value.c_str(), nullptr, 10);
        else if (key == "mtime")
            r.mtime = strtoll(value.c_str(), nullptr, 10);
        else if (key == "time")
            r.time = strtoll(value.c_str(), nullptr, 10);
        else if (key == "signal")
            r.signal = atoi(value.c_str());
        else if (key == "cause")
            r.cause = value;
        else if (key == "role")
            r.role = value;
    }
    return r;
}

}  // namespace

std::vector<CCrashRecord> ReadCrashRecords(const std::string& folder)
{
    std::vector<CCrashRecord> records;
    DIR* const dir = opendir(folder.c_str());
    if (!dir)
        return records;
    // Names starting with a dot are records still being written.
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name[0] != '.' && EndsWith(name, ".crash"))
            records.push_back(ReadRecord(folder + "/" + name));
    }
    closedir(dir);
    std::sort(records.begin(), records.end(), [](const CCrashRecord& a, const CCrashRecord& b) {
        return a.time != b.time ? a.time < b.time : a.file < b.file;
    });
    return records;
}

bool BlamesFile(const CCrashRecord& record, const std::string& path)
{
    struct stat st;
    return !record.plugin.empty() && record.path == path && stat(path.c_str(), &st) == 0 &&
           record.size == static_cast<int64_t>(st.st_size) && record.mtime == static_cast<int64_t>(st.st_mtime);
}

std::string RecordText(const CCrashRecord& record)
{
    char when[32] = "?";
    const time_t t = static_cast<time_t>(record.time);
    tm utc;
    if (gmtime_r(&t, &utc))
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return record.cause + " on " + record.role + " at " + when;
}

}  // namespace zo
