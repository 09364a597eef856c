/*
 * Gives callers the ZO_VERSION text, fixed when this is compiled.
 */
#include "app/version.h"

namespace zo {
const char* GetVersion() { return ZO_VERSION; }
}
