// Closing and unloading the plugins.
#include "core/dvrcore.h"

int dvrcore::CleanupPlugins() { return 1; }  // TODO(plugin manager)
int dvrcore::UnloadPlugins() { return 1; }   // TODO(plugin manager)
