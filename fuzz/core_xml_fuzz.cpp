// core.xml as the core reads it at the start of its scheduler: any bytes in the file
// give a setting without a crash, and afterwards the file is the canonical document
// of that setting, whole.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <wx/log.h>

#include "core/dvrcore.h"
#include "fuzz_support.h"

namespace {

std::string Canonical(bool enabled)
{
    return std::string("<?xml ?>\n<zoDVR Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"") +
           (enabled ? "1" : "0") + "\" />\n</zoDVR>\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The warnings about a damaged file are the operator's, not the fuzzer's.
    static wxLogNull quiet;
    static zofuzz::ScratchDir dir;
    zofuzz::WorkingDir cwd(dir.path());
    zofuzz::WriteFile(dir / documentName, data, size);
    unlink((dir / "core.xml.bad").c_str());

    zofuzz::UnstartedCore core(dir.path());
    const bool enabled = core.core.Config();
    const std::string written = zofuzz::ReadFile(dir / documentName);
    if (written != Canonical(enabled))
        zofuzz::Fail("core.xml is not the canonical document after Config(): " + written);
    // The setting is announced once, as a broadcast of the same document.
    const auto events = core.TakeQueued();
    if (events.size() != 1 || !(events[0].flags & EVENT_BROADCAST))
        zofuzz::Fail("Config() should broadcast the setting once");
    return 0;
}
