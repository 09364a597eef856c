#include "app/real_executable.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zo {

wxFileName RealExecutable(const wxFileName& named)
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    struct stat st;
    if (n > 0) {
        path[n] = '\0';
        // A program replaced since it started reads as "... (deleted)", a name that
        // no longer stands for it.
        if (stat(path, &st) == 0)
            return wxFileName(wxString(path, wxConvFile), wxPATH_NATIVE);
    }
    if (realpath(named.GetFullPath().fn_str(), path))
        return wxFileName(wxString(path, wxConvFile), wxPATH_NATIVE);
    return named;
}

}  // namespace zo
