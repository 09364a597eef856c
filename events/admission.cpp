// Admission of events and requests on the sender's thread.
#include "core/dvrcore.h"

int dvrcore::PluginEvent(_EventParmsIn*, _EventParmsOut* out)
{
    out->result = EVENT_RESULT_OK;  // TODO(event bus)
    return 0;
}
