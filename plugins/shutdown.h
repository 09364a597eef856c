// The closing order of the plugins.
#pragma once

#include "plugins/plugin_info.h"

// The name is the system's own: it watches nothing, it orders the table for closing.
// True when a closes before b: mask 5 of a is greater than mask 5 of b, unsigned.
// A strict weak ordering.
bool compare_watchdogServices(const PLUGININFO& a, const PLUGININFO& b);
