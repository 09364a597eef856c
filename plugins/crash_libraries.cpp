#include "plugins/crash_libraries.h"

#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace zo {
namespace crash {

CLibraryEntry g_libraries[kMaxLibraries];
std::atomic<int> g_libraryCount{0};

namespace {

// The dynamic loader's view of one mapped library, and where its ranges go.
struct Search {
    uintptr_t base;
    const char* name;
    CLibraryEntry* entry;
};

int CollectRanges(dl_phdr_info* info, size_t, void* data)
{
    Search& search = *static_cast<Search*>(data);
    if (info->dlpi_addr != search.base || strcmp(info->dlpi_name, search.name) != 0)
        return 0;
    CLibraryEntry& e = *search.entry;
    e.ranges = 0;
    for (int i = 0; i < info->dlpi_phnum && e.ranges < kMaxRanges; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X))
            continue;
        e.start[e.ranges] = info->dlpi_addr + ph.p_vaddr;
        e.end[e.ranges] = e.start[e.ranges] + ph.p_memsz;
        ++e.ranges;
    }
    return 1;
}

}  // namespace

int NoteLibrary(const std::string& path)
{
    // A released entry of the same file first, so that a process that loads the
    // same plugins again and again keeps to a few entries.
    const char* const slash = strrchr(path.c_str(), '/');
    const char* const name = slash ? slash + 1 : path.c_str();
    int index = -1;
    const int count = g_libraryCount.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
        if (g_libraries[i].state.load(std::memory_order_relaxed) != CLibraryEntry::kReleased)
            continue;
        if (index < 0 || strcmp(g_libraries[i].path, path.c_str()) == 0)
            index = i;
    }
    if (index < 0) {
        if (count == kMaxLibraries)
            return -1;
        index = count;
    }
    CLibraryEntry& e = g_libraries[index];
    snprintf(e.name, sizeof e.name, "%s", name);
    snprintf(e.path, sizeof e.path, "%s", path.c_str());
    struct stat st;
    const bool known = stat(path.c_str(), &st) == 0;
    e.size = known ? static_cast<int64_t>(st.st_size) : -1;
    e.mtime = known ? static_cast<int64_t>(st.st_mtime) : -1;
    e.handle = nullptr;
    e.ranges = 0;
    e.state.store(CLibraryEntry::kLoading, std::memory_order_release);
    if (index == count)
        g_libraryCount.store(count + 1, std::memory_order_release);
    return index;
}

void LibraryMapped(int index, void* handle)
{
    if (index < 0)
        return;
    CLibraryEntry& e = g_libraries[index];
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map) {
        // Read only once the state says mapped, which the store below publishes.
        Search search = {map->l_addr, map->l_name, &e};
        dl_iterate_phdr(&CollectRanges, &search);
    }
    e.handle = handle;
    e.state.store(CLibraryEntry::kMapped, std::memory_order_release);
}

void LibraryGone(int index)
{
    if (index >= 0)
        g_libraries[index].state.store(CLibraryEntry::kReleased, std::memory_order_release);
}

void LibraryGone(void* handle)
{
    const int count = g_libraryCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i)
        if (g_libraries[i].state.load(std::memory_order_acquire) == CLibraryEntry::kMapped &&
            g_libraries[i].handle == handle)
            LibraryGone(i);
}

}  // namespace crash
}  // namespace zo
