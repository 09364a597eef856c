// What the fuzz targets share: a scratch directory that is also the working
// directory, and whole-file reads and writes. Failures end the run: a target that
// cannot set up its files finds nothing.
#pragma once

#include <string>
#include <vector>

#include "core/core_test_peer.h"

namespace zofuzz {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the
// end of the object's life.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Makes path the working directory for the object's life.
class WorkingDir {
public:
    explicit WorkingDir(const std::string& path);
    ~WorkingDir();
    WorkingDir(const WorkingDir&) = delete;
    WorkingDir& operator=(const WorkingDir&) = delete;

private:
    std::string m_previous;
};

void WriteFile(const std::string& path, const void* bytes, size_t size);
std::string ReadFile(const std::string& path);
void CopyFile(const std::string& from, const std::string& to);

// A core whose executable would be dir/zodvrserver: constructed, not started, with
// the trigger admission posts. Nothing dispatches; the destructor frees what is
// still queued.
class UnstartedCore {
public:
    explicit UnstartedCore(const std::string& dir);
    ~UnstartedCore();
    UnstartedCore(const UnstartedCore&) = delete;
    UnstartedCore& operator=(const UnstartedCore&) = delete;

    // Takes the queued events, freeing their payload copies.
    std::vector<_EventParmsIn> TakeQueued();

    dvrcore core;
};

// Writes "fuzz: what" to standard error and aborts, which libFuzzer reports as a
// crash with the input that led to it.
[[noreturn]] void Fail(const std::string& what);

}  // namespace zofuzz
