#include "plugins/library.h"

#include <dlfcn.h>

#include <wx/dynlib.h>

namespace {

// The file name verbatim (no extension added); every undefined symbol bound now, so
// a library whose own dependencies are missing fails here rather than at a later
// call (the framework binds now unless told lazy; saying so keeps that explicit);
// its symbols kept local, so plugins cannot capture each other's names. The core
// reports a failed load itself, so the framework stays quiet about it.
const int kLoadFlags = wxDL_VERBATIM | wxDL_NOW | wxDL_QUIET;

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
    wxDynamicLibrary* const library = new wxDynamicLibrary;
    // A reason left over from an earlier call must not pass for this one's.
    dlerror();
    if (!library->Load(wxString(path.c_str(), *wxConvFileName), kLoadFlags)) {
        // Quiet, the framework leaves the dynamic loader's reason unread.
        const char* const reason = dlerror();
        if (error)
            *error = reason ? reason : "the dynamic loader gave no reason";
        delete library;
        return false;
    }
    plugin.library = library;
    plugin.Load = EntryPoint<PI_Load>(*library, "Load");
    plugin.Unload = EntryPoint<PI_Unload>(*library, "Unload");
    plugin.Open = EntryPoint<PI_Open>(*library, "Open");
    plugin.Close = EntryPoint<PI_Close>(*library, "Close");
    plugin.Read = EntryPoint<PI_Read>(*library, "Read");
    plugin.Write = EntryPoint<PI_Write>(*library, "Write");
    plugin.Seek = EntryPoint<PI_Seek>(*library, "Seek");
    plugin.IOCTL = EntryPoint<PI_IOCTL>(*library, "IOCTL");
    return true;
}

LibraryOpening OpenLibrary(const boost::filesystem::path& path, bool strict, PLUGININFO& plugin)
{
    LibraryOpening opening;
    opening.check = CheckLibrary(path, strict);
    if (!opening.check.Loadable())
        opening.reason = LibraryFaultText(opening.check);
    else
        opening.loaded = LoadLibrary(path.string(), plugin, &opening.reason);
    return opening;
}

void ReleaseLibrary(wxDynamicLibrary* library)
{
    if (wxDllType handle = library->Detach())
        wxDynamicLibrary::Unload(handle);
    delete library;
}

void DetachLibrary(wxDynamicLibrary* library)
{
    library->Detach();
    delete library;
}

wxString FileNameText(const std::string& name)
{
    const wxString text = wxString::FromUTF8(name);
    return text.empty() && !name.empty() ? wxString::From8BitData(name.c_str()) : text;
}

}  // namespace zo
