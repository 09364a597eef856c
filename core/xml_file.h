// Reading and saving the core's XML files: a damaged file can neither block nor
// exhaust the reader, and a reader never sees a half-written one.
#pragma once

#include <stddef.h>

#include <string>

class TiXmlDocument;

namespace zo {

// Far above what the core writes (about a hundred bytes) and far below what would
// strain the scheduler thread that reads core.xml.
const size_t kMaxXmlFileBytes = 64 * 1024;
const int kMaxXmlDepth = 64;

// Parses path into document. Only a regular file of at most kMaxXmlFileBytes whose
// elements nest at most kMaxXmlDepth deep is parsed; a FIFO or device is never
// waited on. False when there is no such file (problem empty) or it is unfit, with
// problem saying why for the operator.
bool LoadXmlFile(TiXmlDocument& document, const std::string& path, std::string& problem);

// Prints document in the XML library's file format into a temporary file beside
// path and renames it over path. False when any step failed; path is then unchanged
// and errno holds the error of the step that failed.
bool SaveXmlFile(const TiXmlDocument& document, const std::string& path);

}  // namespace zo
