// The core's record of one loaded plugin.
#pragma once

#include <stdint.h>

#include <string>

#include "zodvr/plugin.h"

class wxDynamicLibrary;
class PluginThread;

// One element of the plugin table. Copied by value; copies share the library object
// and the thread markers.
struct PLUGININFO {
    wxDynamicLibrary* library = nullptr;  // owned; released by unloading

    // Entry points as found in the library; null where it does not export one.
    PI_Load Load = nullptr;
    PI_Unload Unload = nullptr;
    PI_Open Open = nullptr;
    PI_Close Close = nullptr;
    PI_Read Read = nullptr;
    PI_Write Write = nullptr;
    PI_Seek Seek = nullptr;
    PI_IOCTL IOCTL = nullptr;
    // Optional beside the eight: the plugin's own counters.
    PI_Counters PluginCounters = nullptr;

    // Markers of the plugin's own threads. Those threads free themselves, so these
    // go stale when a thread ends: the core sets and clears them, never calls them.
    PluginThread* workerThread = nullptr;
    PluginThread* readerThread = nullptr;
    PluginThread* writerThread = nullptr;

    // The Load output record as the plugin left it: id, routeMasks, flags, error.
    _LoadParmsOut loadParms = {};

    std::string fileName;  // the library's file name without its directory
    int32_t openCode = 0;  // Open's result; 0 until opened
    int64_t loadTime = 0;  // milliseconds spent in Load
    int64_t openTime = 0;  // milliseconds spent in Open; 0 until opened
};
