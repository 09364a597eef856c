// The instance lock's folder, checked as the framework will use it.
#include "app/lock_folder.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zo {

wxString LockFolderFault(const wxString& dir)
{
    struct stat st;
    if (stat(dir.fn_str(), &st) != 0)
        return errno == ENOENT ? wxString("does not exist") : wxString("cannot be examined: ") + strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "is not a folder";
    // The file is made inside: write and search permission, as the process has them.
    if (access(dir.fn_str(), W_OK | X_OK) == 0)
        return wxEmptyString;
    if (errno == EROFS)
        return "is on a read-only file system";
    if (errno == EACCES)
        return "may not be written by this user";
    return wxString("cannot be written: ") + strerror(errno);
}

}  // namespace zo
