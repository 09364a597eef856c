// Saving the core's XML files so that a reader never sees a half-written one.
#pragma once

#include <string>

class TiXmlDocument;

namespace zo {

// Prints document in the XML library's file format into a temporary file beside
// path and renames it over path. False when any step failed; path is then unchanged.
bool SaveXmlFile(const TiXmlDocument& document, const std::string& path);

}  // namespace zo
