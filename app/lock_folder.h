// The folder that holds the instance lock, checked before the framework makes the
// lock there: when the folder is at fault, the framework's own message names the
// lock file and an error of the later lookup ("No such file or directory" on a
// read-only file system) instead of the cause.
#pragma once

#include <wx/string.h>

namespace zo {

// Why no file can be made in dir, to follow its name: "does not exist", "is not a
// folder", "is on a read-only file system", "may not be written by this user", or
// "cannot be examined:" or "cannot be written:" with the system's reason. Empty when
// dir is a folder this process may write to.
wxString LockFolderFault(const wxString& dir);

}  // namespace zo
