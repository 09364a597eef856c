// The checks a plugin file passes before the dynamic loader sees it: any bytes give
// a verdict without a crash, and a file called loadable is an ELF shared object of
// this process's kind. The bytes are never loaded.
#include <elf.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "plugins/library_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static zofuzz::ScratchDir dir;
    const std::string path = dir / "plugin.so";
    zofuzz::WriteFile(path, data, size);
    for (const bool checked : {false, true}) {
        zo::TrustRule trust;
        trust.checked = checked;
        trust.user = geteuid();
        trust.serviceDirectory = dir.path();
        const zo::LibraryCheck check = zo::CheckLibrary(path, trust);
        if (!check.Loadable() && zo::LibraryFaultText(check).empty())
            zofuzz::Fail("a refused file has no reason for the operator");
        if (!check.Loadable())
            continue;
        ElfW(Ehdr) header;
        if (size < sizeof header)
            zofuzz::Fail("a file shorter than an ELF header was called loadable");
        memcpy(&header, data, sizeof header);
        if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_type != ET_DYN ||
            header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32))
            zofuzz::Fail("a file that is no shared object of this class was called loadable");
        if (header.e_phnum && header.e_phoff + uint64_t(header.e_phnum) * header.e_phentsize > size)
            zofuzz::Fail("a file whose program headers lie outside it was called loadable");
    }
    return 0;
}
