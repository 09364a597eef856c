// What zodvr-stat prints of one copy of the counters: the plain report, JSON,
// the Prometheus text format, and the figures the watch view derives.
#pragma once

#include <stdint.h>

#include <string>

#include "tools/stat/segment_reader.h"

namespace zostat {

// Time inside a plugin's calls, estimated from the timed ones: each stands for
// sampleEvery calls.
uint64_t BusyNs(const zo::stat::Row& row);
// "1h02m03s", "4.2 MiB".
std::string Duration(uint64_t us);
std::string Bytes(uint64_t bytes);
// A plugin id as the service's log and plugins.xml name it.
std::string Id(uint32_t id);

std::string PlainReport(const Snapshot& s, const std::string& directory);
std::string JsonReport(const Snapshot& s, const std::string& directory, const std::string& path);
// up: false gives the one metric that says no service answers.
std::string PrometheusReport(const Snapshot* s, const std::string& directory);

}  // namespace zostat
