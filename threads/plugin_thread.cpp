// Self-freeing threads that run one plugin entry point.
#include "core/dvrcore.h"

// TODO(event bus): PluginThread and the start operations.
int dvrcore::ProvideWorkerThread(PLUGININFO&) { return 1; }
int dvrcore::StartAsyncReader(PLUGININFO&) { return 1; }
int dvrcore::StartAsyncWriter(PLUGININFO&) { return 1; }
int dvrcore::DeleteWorkerThread(PLUGININFO& p) { p.workerThread = nullptr; return 1; }
int dvrcore::StopAsyncReader(PLUGININFO& p) { p.readerThread = nullptr; return 1; }
int dvrcore::StopAsyncWriter(PLUGININFO& p) { p.writerThread = nullptr; return 1; }
