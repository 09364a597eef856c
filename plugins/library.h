// Plugin libraries: mapping one, finding its entry points, and letting it go.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>
#include <wx/string.h>

#include "plugins/library_check.h"
#include "plugins/plugin_info.h"

class wxDynamicLibrary;

namespace zo {

// Maps the library at path as the loader does and resolves its eight entry points
// into plugin, which then owns the library. False, with plugin untouched, when the
// dynamic loader refuses the file; then error, when given, receives the dynamic
// loader's own reason.
bool LoadLibrary(const std::string& path, PLUGININFO& plugin, std::string* error = nullptr);

// How one candidate fared on its way into the process.
struct LibraryOpening {
    LibraryCheck check;   // the checks' verdict; only a file that passes is mapped
    bool loaded = false;  // mapped, its entry points in the plugin
    // For the operator, when not loaded: the verdict or the dynamic loader's reason.
    std::string reason;
};

// What the loader does with every candidate before its Load: the file is examined
// (its trust too where the rule is checked, CheckLibrary) and, when it passes, mapped
// by LoadLibrary.
LibraryOpening OpenLibrary(const boost::filesystem::path& path, const TrustRule& trust, PLUGININFO& plugin);

// Unloads the library's handle, then deletes the object. Called only once the
// plugin can no longer run: refused at load, or after its Unload returned.
void ReleaseLibrary(wxDynamicLibrary* library);

// Deletes the object but leaves the library mapped for good, for one whose code a
// thread may still be running.
void DetachLibrary(wxDynamicLibrary* library);

// Whether code lies in a library that is still mapped: after ReleaseLibrary, one
// marked to stay (linked with -z nodelete, or held by another handle) still is.
bool StillMapped(const void* code);

// A plugin's file name as text for the operator and the plugins: UTF-8, with a
// byte-for-byte fallback for names that are not.
wxString FileNameText(const std::string& name);

}  // namespace zo
