// The file the service runs from, whatever name it was started by.
#pragma once

#include <wx/filename.h>

namespace zo {

// The running program's own file as the kernel records it (/proc/self/exe), every
// symbolic link resolved, so that a link to the program in another directory
// (/usr/sbin) still finds the plugins and files beside the program. Without that
// record, named with its links resolved; named itself when even that fails.
wxFileName RealExecutable(const wxFileName& named);

}  // namespace zo
