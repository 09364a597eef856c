// XML documents and log lines that the core sends to the plugins.
#include <string.h>

#include <string>

#include <tinyxml.h>

#include "core/dvrcore.h"

namespace {

// A core event as admission expects it: the whole record zeroed first, so that the
// body and the padding of the wide layout carry nothing.
_EventParmsIn CoreEvent(const void* payload, size_t size, unsigned long flags, uint32_t type)
{
    _EventParmsIn in;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.payloadSize = static_cast<uint32_t>(size);
    // Admission copies the payload and never writes through this pointer.
    in.payload = const_cast<void*>(payload);
    in.sourceId = CORE_ID;
    in.requestId = 0;
    in.flags = static_cast<uint32_t>(flags);
    in.type = type;
    return in;
}

}  // namespace

void dvrcore::BroadcastXML(const TiXmlDocument& document, unsigned long flags)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    document.Accept(&printer);
    const std::string& text = printer.Str();
    _EventParmsIn in = CoreEvent(text.data(), text.size(), flags, EVENT_TYPE_XML);
    _EventParmsOut out = {sizeof out, 1, EVENT_RESULT_OK};
    PluginEvent(&in, &out);
}

int dvrcore::Log(const wxString& text)
{
    // Plugins read text as UTF-8; an empty line travels without a payload.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const size_t size = text.empty() ? 0 : utf8.length();
    _EventParmsIn in = CoreEvent(size ? utf8.data() : nullptr, size, EVENT_ROUTE_6, EVENT_TYPE_LOG);
    _EventParmsOut out = {sizeof out, 1, EVENT_RESULT_OK};
    return PluginEvent(&in, &out);
}
