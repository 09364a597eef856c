// XML documents and log lines that the core sends to the plugins, admitted as any
// plugin's events are.
#pragma once

#include <wx/string.h>

class CAdmission;
class TiXmlDocument;

class CCoreMessages {
public:
    explicit CCoreMessages(CAdmission& admission) : m_admission(admission) {}
    CCoreMessages(const CCoreMessages&) = delete;
    CCoreMessages& operator=(const CCoreMessages&) = delete;

    // Any thread.
    void BroadcastXML(const TiXmlDocument& document, unsigned long flags);
    // Any thread; answers what admission answered (0).
    int Log(const wxString& text);

private:
    CAdmission& m_admission;
};
