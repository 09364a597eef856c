// The throttling state machine.
#include "core/dvrcore.h"

void dvrcore::Throttle(bool low, long) { m_bThrottling = low; }  // TODO(configuration)
