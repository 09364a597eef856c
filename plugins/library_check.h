// What a plugin file must be before the dynamic loader may see it.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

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
};

// The verdict on one plugin file.
struct LibraryCheck {
    LibraryFault fault = LibraryFault::kNone;
    // errno, the ELF machine or type, as the fault needs.
    unsigned long value = 0;

    bool Loadable() const { return fault == LibraryFault::kNone; }
};

// Examines the file at path through one descriptor, which never blocks on a FIFO
// or device: a regular file holding an ELF shared object of this process's class,
// byte order and machine, whose program header table and every segment lie inside
// the file.
LibraryCheck CheckLibrary(const boost::filesystem::path& path);

// What is wrong, for the operator: "segment past the end of the file".
std::string LibraryFaultText(const LibraryCheck& check);

}  // namespace zo
