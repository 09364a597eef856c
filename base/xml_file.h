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

// The file that a save of path replaces: path itself, or, when path is a symbolic
// link, the end of its chain of links, so that the link stays a link. The end need
// not exist: a save through a dangling link creates it, as the first start of a
// service whose files are links to another directory does. False with errno when a
// link cannot be read or the chain is longer than the kernel would follow (ELOOP).
bool SaveTarget(const std::string& path, std::string& target);

// Prints document in the XML library's file format into a temporary file beside
// the file that path names (SaveTarget) and renames it over that file. False when
// any step failed; the file is then unchanged and errno holds the error of the
// step that failed.
bool SaveXmlFile(const TiXmlDocument& document, const std::string& path);

}  // namespace zo
