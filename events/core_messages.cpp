// XML documents and log lines that the core sends to the plugins.
#include "core/dvrcore.h"

void dvrcore::BroadcastXML(const TiXmlDocument&, unsigned long) {}  // TODO(event bus)

int dvrcore::Log(const wxString&) { return 0; }  // TODO(event bus)
