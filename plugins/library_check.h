// What a plugin file must be before the dynamic loader may see it.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "plugins/trust_rule.h"

namespace zo {

enum class LibraryFault {
    kNone,
    // Not loadable: the file is treated as a library that failed to load.
    kUnreadable,
    kNotRegular,
    kEmpty,
    kShortHeader,
    kNotElf,
    kWrongClass,
    kWrongByteOrder,
    kWrongMachine,
    kNotSharedObject,
    kProgramHeaderSize,
    kProgramHeadersOutside,
    kSegmentOutside,
    // Not trusted (only where the rule is checked): someone the rule does not trust
    // could have changed it.
    // These stay last, since Untrusted() goes by the order.
    kUnexamined,
    kForeignOwner,
    kWritableByGroup,
    kWritableByOthers,
};

// The verdict on one plugin file.
struct LibraryCheck {
    LibraryFault fault = LibraryFault::kNone;
    // errno, the ELF machine or type, the owner's uid or the mode, as the fault needs.
    unsigned long value = 0;
    // For a trust fault: the file or directory at fault.
    std::string subject;

    bool Loadable() const { return fault == LibraryFault::kNone; }
    bool Untrusted() const { return fault >= LibraryFault::kUnexamined; }
};

// Examines the file at path through one descriptor, which never blocks on a FIFO
// or device: a regular file holding an ELF shared object of this process's class,
// byte order and machine, whose program header table and every segment lie inside
// the file. Where the trust rule is checked, first the file (a symbolic link's
// target), then every folder the path passes through from the service directory on,
// links followed, in that order.
LibraryCheck CheckLibrary(const boost::filesystem::path& path, const TrustRule& trust);

// What is wrong, for the operator: "segment past the end of the file",
// "/opt/x/plugins is writable by others (mode 0777)".
std::string LibraryFaultText(const LibraryCheck& check);

}  // namespace zo
