// The product version.
#pragma once

namespace zo {
// Four decimal numbers separated by dots, in static storage.
const char* GetVersion();
}
