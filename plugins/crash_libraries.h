// The plugin libraries a crash report can blame: each file with the address ranges
// of its code, recorded when it is loaded, so that the fatal-signal handler finds
// the library of an address without asking the dynamic loader.
//
// Threads: the main thread notes, maps and releases libraries (loading and
// unloading run there, or in a tool's or test's own thread, one at a time); any
// thread reads, the crash handler among them. An entry's fields are written while
// its state is kFree or kReleased and published by the release store of its state;
// readers load the state with acquire and read the fields after it. Entries are
// reused only once released, so a crash racing an unload reads at worst a name of
// a library that just went.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

namespace zo {
namespace crash {

const int kMaxLibraries = 256;
const int kMaxRanges = 8;
const int kNameBytes = 256;
const int kPathBytes = 1024;

struct CLibraryEntry {
    enum State { kFree, kLoading, kMapped, kReleased };
    std::atomic<int> state;
    char name[kNameBytes];  // the file name, as the operator knows the plugin
    char path[kPathBytes];  // the path it was loaded from
    int64_t size;           // the file's size and modification time at load, so
    int64_t mtime;          // that a replaced file is told from the one blamed
    void* handle;           // the dynamic loader's handle once mapped
    int ranges;             // executable segments in start and end
    uintptr_t start[kMaxRanges];
    uintptr_t end[kMaxRanges];  // one past the last byte
};

// Zero-initialised; entries [0, g_libraryCount) were used at some point.
extern CLibraryEntry g_libraries[kMaxLibraries];
extern std::atomic<int> g_libraryCount;

// Before the library at path is mapped: an entry in state kLoading, so that a
// constructor that crashes is already named. -1 when the table is full.
int NoteLibrary(const std::string& path);
// The library of entry index was mapped with handle: records its code's ranges.
void LibraryMapped(int index, void* handle);
// The library did not map, or is about to be unmapped.
void LibraryGone(int index);
void LibraryGone(void* handle);

// Signal-safe: the mapped entry whose code holds address, or -1.
int LibraryHolding(uintptr_t address);
// Signal-safe: the entry, loading or mapped, whose file name is name, or -1.
int LibraryNamed(const char* name);

}  // namespace crash
}  // namespace zo
