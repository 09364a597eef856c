/*
 * Lets fuzz targets work on real files and on a core that never runs. The guards undo their setup
 * in their destructors, while a failed setup step, write or copy goes to Fail, so callers have no
 * status to check. Because Fail aborts, no destructor runs and the scratch directory stays on
 * disk.
 */
#include "fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <boost/filesystem/operations.hpp>

namespace zofuzz {

ScratchDir::ScratchDir()
{
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zofuzz.XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, terminated buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        Fail("mkdtemp failed");
    m_path = name.data();
}

ScratchDir::~ScratchDir()
{
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_path, ignored);
}

WorkingDir::WorkingDir(const std::string& path)
{
    char buf[4096];
    if (!getcwd(buf, sizeof buf))
        Fail("getcwd failed");
    m_previous = buf;
    if (chdir(path.c_str()) != 0)
        Fail("chdir failed: " + path);
}

WorkingDir::~WorkingDir()
{
    if (chdir(m_previous.c_str()) != 0)
        Fail("chdir failed: " + m_previous);
}

void WriteFile(const std::string& path, const void* bytes, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    // fclose flushes buffered bytes, so a full disk may show only there. Size 0 passes and leaves
    // an empty file.
    if (!f || fwrite(bytes, 1, size, f) != size || fclose(f) != 0)
        Fail("cannot write " + path);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // An unopenable file also yields an empty string, so CopyFile refuses empty sources too.
    text << in.rdbuf();
    return text.str();
}

void CopyFile(const std::string& from, const std::string& to)
{
    const std::string bytes = ReadFile(from);
    if (bytes.empty())
        Fail("cannot read " + from);
    WriteFile(to, bytes.data(), bytes.size());
}

UnstartedCore::UnstartedCore(const std::string& dir) : core(wxFileName(dir + "/zodvrserver"))
{
    CCoreTestPeer(core).m_eventQueue.CreateTrigger();
}

UnstartedCore::~UnstartedCore()
{
    TakeQueued();
    CCoreTestPeer(core).m_eventQueue.DeleteTrigger();
}

std::vector<_EventParmsIn> UnstartedCore::TakeQueued()
{
    std::vector<_EventParmsIn> events = CCoreTestPeer(core).m_eventQueue.TakeAll();
    for (_EventParmsIn& e : events) {
        free(e.payload);
        // The returned records outlive their payloads; payloadSize still holds the old length.
        e.payload = nullptr;
    }
    return events;
}

void Fail(const std::string& what)
{
    fprintf(stderr, "fuzz: %s\n", what.c_str());
    abort();
}

}  // namespace zofuzz
