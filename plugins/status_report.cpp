// Opening the plugins and the status report.
#include "core/dvrcore.h"

int dvrcore::InitPlugins() { return 1; }  // TODO(plugin manager)
