// Discovery and loading of plugin libraries.
#include "core/dvrcore.h"

bool dvrcore::LoadPlugins() { return false; }  // TODO(plugin manager)
