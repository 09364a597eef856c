// Elements of the plugin status document ("plugins.xml").
#pragma once

#include <string>

class TiXmlElement;

namespace zo {
namespace core {

// Appends <Module ID Name Version> to parent and returns it.
TiXmlElement* AddModuleDetails(TiXmlElement* parent, int id, const std::string& name,
                               const std::string& version);

// Appends <Plugin ID Filename Opened OpenCode> to parent and returns it; the caller
// adds LoadTime and OpenTime for a loaded plugin.
TiXmlElement* AddPluginDetails(TiXmlElement* parent, int id, const std::string& fileName, int opened,
                               int openCode);

}  // namespace core
}  // namespace zo
