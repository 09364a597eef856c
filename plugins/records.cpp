#include "plugins/records.h"

#include <wx/datetime.h>

namespace zo {

int64_t NowMs() { return wxDateTime::UNow().GetValue().GetValue(); }

}  // namespace zo
