// The bridge's plugin entry points. Load reads the configuration beside the library
// and refuses with a message when it is missing or wrong; Open connects; Write and
// IOCTL (codes 2 and 3) export; Close and Unload end every thread the bridge and the
// client started before the library is released.
#include <dlfcn.h>
#include <errno.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nats/nats.h>

#include "bridge.h"
#include "bridge_config.h"
#include "zodvr/plugin.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Load error words: why the bridge did not load.
const uint32_t kNoConfig = 1;
const uint32_t kBadConfig = 2;

// Created by Load and deleted by Unload, both on the main thread; the dispatch
// thread uses it only in between.
zobridge::CBridge* g_pBridge;

// The path this library was loaded from.
std::string OwnPath()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&OwnPath), &info) && info.dli_fname)
        return info.dli_fname;
    return "";
}

// The library's path without ".so", the stem of its configuration file and the
// name its messages start with.
std::string OwnStem()
{
    std::string path = OwnPath();
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".so") == 0)
        path.resize(path.size() - 3);
    return path;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A relative file name in the configuration is taken from the configuration's folder.
std::string Beside(const std::string& configPath, const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return name;
    const size_t slash = configPath.rfind('/');
    return slash == std::string::npos ? name : configPath.substr(0, slash + 1) + name;
}

// Reads a whole file; false with the system's error number in err when it cannot.
bool ReadWhole(const std::string& path, std::string& text, int& err)
{
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = errno ? errno : EIO;
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

}  // namespace

EXPORT int Load(_LoadParmsIn* in, _LoadParmsOut* out)
{
    const std::string stem = OwnStem();
    const std::string name = BaseName(stem);
    const std::string configPath = stem + ".conf";
    zobridge::BridgeConfig cfg;
    const auto refuse = [&](uint32_t code, const std::string& why) {
        zobridge::LogLine(in->callback, cfg.id, name + ": " + why);
        out->error = code;
        return static_cast<int>(code);
    };
    std::string text, error;
    int err = 0;
    if (!ReadWhole(configPath, text, err)) {
        if (err == ENOENT)
            return refuse(kNoConfig, "no configuration " + configPath + "; the bridge stays disabled");
        return refuse(kBadConfig, "cannot read " + configPath + " (" + strerror(err) + "); the bridge is not loaded");
    }
    if (!zobridge::ParseConfig(text, cfg, error))
        return refuse(kBadConfig, configPath + " " + error + "; the bridge is not loaded");
    zobridge::Credentials creds;
    if (!cfg.credentialsFile.empty()) {
        const std::string credsPath = Beside(configPath, cfg.credentialsFile);
        if (!ReadWhole(credsPath, text, err))
            return refuse(kBadConfig, "cannot read the credentials file " + credsPath + " (" + strerror(err) +
                                          "); the bridge is not loaded");
        if (!zobridge::ParseCredentials(text, creds, error))
            return refuse(kBadConfig, "the credentials file " + credsPath + " " + error + "; the bridge is not loaded");
    }
    cfg.caFile = Beside(configPath, cfg.caFile);
    g_pBridge = new zobridge::CBridge(cfg, creds, in->callback);
    out->id = cfg.id;
    zobridge::BridgeRouteMasks(cfg, out->routeMasks);
    out->supportsWrite = 1;
    return 0;
}

EXPORT int Open(_OpenParmsIn*, _OpenParmsOut*)
{
    if (!g_pBridge)
        return 1;
    std::string error;
    if (!g_pBridge->Start(error)) {
        g_pBridge->Log(BaseName(OwnStem()) + ": " + error + "; the bridge stays idle");
        return 1;
    }
    return 0;
}

EXPORT int Close(_CloseParmsIn*, _CloseParmsOut*)
{
    if (g_pBridge)
        g_pBridge->Stop();
    return 0;
}

EXPORT int Unload(_UnloadParmsIn*, _UnloadParmsOut*)
{
    // The client's threads run code of its library, which goes with this one. Those
    // that have not ended in time would run in unmapped code once the core releases
    // this library: it stays loaded then, and the client's with it.
    const natsStatus s = nats_CloseAndWait(5000);
    if (s != NATS_OK) {
        if (g_pBridge)
            g_pBridge->Log(BaseName(OwnStem()) + ": the client's threads did not end in time (" +
                           natsStatus_GetText(s) + "); the library stays loaded");
        (void)dlopen(OwnPath().c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    delete g_pBridge;
    g_pBridge = nullptr;
    return 0;
}

// What the service shows of the bridge beside its own counters; Load made the bridge.
EXPORT const _PluginCounter* PluginCounters(uint32_t* count)
{
    *count = 0;
    return g_pBridge ? g_pBridge->CounterTable(count) : nullptr;
}

EXPORT int Write(_WriteParmsIn* in, _WriteParmsOut*)
{
    g_pBridge->ExportEvent(*in);
    return 0;
}

EXPORT int IOCTL(_IOCTLParmsIn* in, _IOCTLParmsOut*)
{
    const uint32_t size = in->payload ? in->payloadSize : 0;
    if (in->code == IOCTL_EVENT_BROADCAST && g_pBridge->config().exportBroadcasts)
        g_pBridge->ExportBroadcast(in->payload, size);
    else if (in->code == IOCTL_EVENT_CONTROL && g_pBridge->config().exportControls)
        g_pBridge->ExportControl(in->payload, size);
    return 0;
}
