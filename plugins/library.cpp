#include "plugins/library.h"

#include <dlfcn.h>

#include <wx/dynlib.h>

#include "plugins/crash_libraries.h"

namespace {

// What the framework's load with wxDL_VERBATIM | wxDL_NOW does: the file name
// verbatim (no extension added); every undefined symbol bound now, so a library
// whose own dependencies are missing fails here rather than at a later call; its
// symbols kept local, so plugins cannot capture each other's names. The path goes
// to the dynamic loader as the bytes it is, though: the framework's text of a file
// name loses the bytes that are not in the file-name encoding, and the file with
// them.
const int kLoadFlags = RTLD_NOW | RTLD_LOCAL;

// Looked up without the framework's message for a missing name: every entry point
// but Load is optional.
template <class Fn> Fn EntryPoint(const wxDynamicLibrary& library, const char* name)
{
    return reinterpret_cast<Fn>(library.RawGetSymbol(name));
}

}  // namespace

namespace zo {

bool LoadLibrary(const std::string& path, PLUGININFO& plugin, std::string* error)
{
    // A reason left over from an earlier call must not pass for this one's.
    dlerror();
    // Noted first: the library's constructors run inside dlopen.
    const int noted = crash::NoteLibrary(path);
    void* const handle = dlopen(path.c_str(), kLoadFlags);
    if (!handle) {
        crash::LibraryGone(noted);
        const char* const reason = dlerror();
        if (error)
            *error = reason ? reason : "the dynamic loader gave no reason";
        return false;
    }
    crash::LibraryMapped(noted, handle);
    wxDynamicLibrary* const library = new wxDynamicLibrary;
    library->Attach(handle);
    plugin.library = library;
    plugin.Load = EntryPoint<PI_Load>(*library, "Load");
    plugin.Unload = EntryPoint<PI_Unload>(*library, "Unload");
    plugin.Open = EntryPoint<PI_Open>(*library, "Open");
    plugin.Close = EntryPoint<PI_Close>(*library, "Close");
    plugin.Read = EntryPoint<PI_Read>(*library, "Read");
    plugin.Write = EntryPoint<PI_Write>(*library, "Write");
    plugin.Seek = EntryPoint<PI_Seek>(*library, "Seek");
    plugin.IOCTL = EntryPoint<PI_IOCTL>(*library, "IOCTL");
    plugin.PluginCounters = EntryPoint<PI_Counters>(*library, "PluginCounters");
    return true;
}

LibraryOpening OpenLibrary(const boost::filesystem::path& path, const TrustRule& trust, PLUGININFO& plugin)
{
    LibraryOpening opening;
    opening.check = CheckLibrary(path, trust);
    if (!opening.check.Loadable())
        opening.reason = LibraryFaultText(opening.check);
    else
        opening.loaded = LoadLibrary(path.string(), plugin, &opening.reason);
    return opening;
}

void ReleaseLibrary(wxDynamicLibrary* library)
{
    if (wxDllType handle = library->Detach()) {
        crash::LibraryGone(handle);
        wxDynamicLibrary::Unload(handle);
    }
    delete library;
}

void DetachLibrary(wxDynamicLibrary* library)
{
    library->Detach();
    delete library;
}

bool StillMapped(const void* code)
{
    Dl_info info;
    return code && dladdr(code, &info) != 0 && info.dli_fname;
}

wxString FileNameText(const std::string& name)
{
    const wxString text = wxString::FromUTF8(name);
    return text.empty() && !name.empty() ? wxString::From8BitData(name.c_str()) : text;
}

}  // namespace zo
