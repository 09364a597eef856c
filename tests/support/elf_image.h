// The bytes of a built library with its ELF headers changed in place, for tests of
// the checks a plugin file passes before it reaches the dynamic loader.
#pragma once

#include <elf.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace zotest {

// The ELF records of this process's own class, as the tests are built for it.
#if defined(__x86_64__)
typedef Elf64_Ehdr ElfHeader;
typedef Elf64_Phdr ElfProgramHeader;
const unsigned char kOtherElfClass = ELFCLASS32;
#elif defined(__i386__)
typedef Elf32_Ehdr ElfHeader;
typedef Elf32_Phdr ElfProgramHeader;
const unsigned char kOtherElfClass = ELFCLASS64;
#else
#error "the plugin interface is defined for i386 and x86_64 only"
#endif

class ElfImage {
public:
    // The whole file at path.
    explicit ElfImage(const std::string& path);

    // The records inside bytes, to read or change.
    ElfHeader& Header() { return *reinterpret_cast<ElfHeader*>(&bytes[0]); }
    ElfProgramHeader& ProgramHeader(size_t index);
    // The index of the first program header of this type.
    size_t FindProgramHeader(uint32_t type);

    // The first length bytes.
    ElfImage Truncated(size_t length) const;
    void Write(const std::string& path) const;

    std::string bytes;

private:
    ElfImage() = default;
};

}  // namespace zotest
