// The configuration file and the memory alarm document.
#include "core/dvrcore.h"

#include <tinyxml.h>

#include "core/xml_file.h"

const char* documentName = "core.xml";

bool dvrcore::Config()
{
    // Anything that does not say 0 plainly leaves throttling on: a damaged file
    // must not switch off the only guard against running out of memory.
    bool enabled = true;
    TiXmlDocument document;
    if (document.LoadFile(documentName)) {
        const TiXmlElement* root = document.FirstChildElement();
        const TiXmlElement* memory = root ? root->FirstChildElement("Memory") : nullptr;
        int throttling = 0;
        // QueryIntAttribute reads the text as sscanf "%d" does.
        if (memory && memory->QueryIntAttribute("Throttling", &throttling) == TIXML_SUCCESS)
            enabled = throttling != 0;
    }
    Config(enabled);
    return enabled;
}

void dvrcore::Config(bool enabled)
{
    TiXmlElement memory("Memory");
    memory.SetAttribute("ID", static_cast<int>(CORE_ID));
    memory.SetAttribute("Throttling", enabled ? 1 : 0);
    TiXmlElement root("zoDVR");
    root.SetAttribute("Delta", 0);
    root.InsertEndChild(memory);
    TiXmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("", "", ""));
    document.InsertEndChild(root);
    // Written beside the old file and renamed over it, so a crash mid-write never
    // leaves a damaged file. A failed save keeps the old file and is not reported:
    // the setting still holds for this run and is announced all the same.
    zo::SaveXmlFile(document, documentName);
    BroadcastXML(document, EVENT_BROADCAST);
}

void dvrcore::Alarm(long time)
{
    TiXmlElement memory("Memory");
    memory.SetAttribute("ID", static_cast<int>(CORE_ID));
    memory.SetAttribute("Throttling", m_bThrottling ? 1 : 0);
    memory.SetAttribute("Time", static_cast<int>(time));
    TiXmlElement root("zoDVR");
    root.InsertEndChild(memory);
    TiXmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("", "", ""));
    document.InsertEndChild(root);
    BroadcastXML(document, EVENT_ROUTE_2);
}
