// The configuration file and the memory alarm document.
#include "core/dvrcore.h"

bool dvrcore::Config() { return true; }  // TODO(configuration)
void dvrcore::Config(bool) {}
void dvrcore::Alarm(long) {}
