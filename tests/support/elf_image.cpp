/*
 * Holds a file as one string and views its ELF records in place, so a change made through Header
 * or ProgramHeader lands in the bytes that Write stores.
 */
#include "support/elf_image.h"

#include <string.h>

#include <stdexcept>

#include "support/test_support.h"

namespace zotest {

ElfImage::ElfImage(const std::string& path) : bytes(ReadFile(path))
{
    if (bytes.size() < sizeof(ElfHeader) || memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        throw std::runtime_error("not an ELF file: " + path);
}

ElfProgramHeader& ElfImage::ProgramHeader(size_t index)
{
    const size_t at = Header().e_phoff + index * sizeof(ElfProgramHeader);
    // The offset comes from a header that tests may change, so the record's end is checked too:
    // with e_phoff 64 and 56-byte records, index 2 spans bytes 176 to 232.
    if (index >= Header().e_phnum || at + sizeof(ElfProgramHeader) > bytes.size())
        throw std::runtime_error("no such program header");
    return *reinterpret_cast<ElfProgramHeader*>(&bytes[at]);
}

size_t ElfImage::FindProgramHeader(uint32_t type)
{
    for (size_t i = 0; i < Header().e_phnum; ++i)
        if (ProgramHeader(i).p_type == type)
            return i;
    throw std::runtime_error("no program header of that type");
}

ElfImage ElfImage::Truncated(size_t length) const
{
    // Bypasses the public constructor's size check, so a short result may not hold a full header.
    ElfImage image;
    image.bytes = bytes.substr(0, length);
    return image;
}

void ElfImage::Write(const std::string& path) const { WriteFile(path, bytes); }

}  // namespace zotest
