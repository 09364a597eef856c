// The closing order of the plugins, and the release of a plugin library.
#pragma once

#include <string>

#include <wx/string.h>

#include "plugins/plugin_info.h"

class wxDynamicLibrary;

// True when a closes before b: mask 5 of a is greater than mask 5 of b, unsigned.
// A strict weak ordering.
bool compare_watchdogServices(const PLUGININFO& a, const PLUGININFO& b);

namespace zo {

// Unloads the library's handle, then deletes the object. Called only once the
// plugin can no longer run: refused at load, or after its Unload returned.
void ReleaseLibrary(wxDynamicLibrary* library);

// A plugin's file name as text for the operator and the plugins: UTF-8, with a
// byte-for-byte fallback for names that are not.
wxString FileNameText(const std::string& name);

}  // namespace zo
