// XML documents and log lines that the core sends to the plugins.
#include "events/core_messages.h"

#include <string>

#include <tinyxml.h>

#include "events/admission.h"
#include "plugins/records.h"

void CCoreMessages::BroadcastXML(const TiXmlDocument& document, unsigned long flags)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    document.Accept(&printer);
    const std::string& text = printer.Str();
    _EventParmsIn in = zo::CoreEventRecord(text.data(), text.size(), static_cast<uint32_t>(flags), EVENT_TYPE_XML);
    _EventParmsOut out = zo::NewRecord<_EventParmsOut>();
    m_admission.PluginEvent(&in, &out);
}

int CCoreMessages::Log(const wxString& text)
{
    // Plugins read text as UTF-8; an empty line travels without a payload.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const size_t size = text.empty() ? 0 : utf8.length();
    _EventParmsIn in = zo::CoreEventRecord(size ? utf8.data() : nullptr, size, CORE_LOG_FLAGS, EVENT_TYPE_LOG);
    _EventParmsOut out = zo::NewRecord<_EventParmsOut>();
    return m_admission.PluginEvent(&in, &out);
}
