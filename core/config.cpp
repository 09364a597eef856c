// The configuration file and the memory alarm document.
#include "core/dvrcore.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <tinyxml.h>
#include <wx/log.h>

#include "base/xml_file.h"

const char* documentName = "core.xml";

namespace {

// Moves the file at from to to, replacing whatever is there but a directory with
// content: rename replaces a file only by a file and a directory only by an empty
// one. False with errno when the file stays where it is.
bool MoveAside(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) == 0)
        return true;
    if (errno != EISDIR && errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST)
        return false;
    return remove(to.c_str()) == 0 && rename(from.c_str(), to.c_str()) == 0;
}

// A damaged file is about to be replaced by the default: its content goes beside it
// for the operator, who is told what was wrong.
void KeepDamaged(const std::string& problem)
{
    // Behind a link the damaged file is the link's target, kept beside itself, so
    // that the link stays for the rewrite. A link to what is no regular file (a
    // device, a FIFO) goes aside itself: such a target is never touched.
    std::string damaged;
    struct stat st;
    if (!zo::SaveTarget(documentName, damaged) || stat(damaged.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        damaged = documentName;
    const std::string kept = damaged + ".bad";
    if (MoveAside(damaged, kept))
        wxLogWarning("%s is damaged (%s); kept as %s, throttling enabled", documentName, problem, kept);
    else
        wxLogWarning("%s is damaged (%s); could not keep it as %s (%s), throttling enabled", documentName, problem,
                     kept, strerror(errno));
}

}  // namespace

bool dvrcore::Config()
{
    // Anything that does not say 0 plainly leaves throttling on: a damaged file
    // must not switch off the only guard against running out of memory. Damaged is
    // whatever does not plainly say anything: no regular file, too big or too deep
    // to read safely, not well-formed, or without a root element, its first
    // "Memory" child or an integer "Throttling" there. A missing file is the first
    // start, not damage.
    bool enabled = true;
    std::string problem;
    TiXmlDocument document;
    if (zo::LoadXmlFile(document, documentName, problem)) {
        const TiXmlElement* root = document.FirstChildElement();
        const TiXmlElement* memory = root ? root->FirstChildElement("Memory") : nullptr;
        int throttling = 0;
        // QueryIntAttribute reads the text as sscanf "%d" does.
        const int query = memory ? memory->QueryIntAttribute("Throttling", &throttling) : TIXML_NO_ATTRIBUTE;
        if (!root)
            problem = "no root element";
        else if (!memory)
            problem = "no Memory element";
        else if (query == TIXML_NO_ATTRIBUTE)
            problem = "no Throttling attribute";
        else if (query != TIXML_SUCCESS)
            problem = "Throttling is not an integer";
        else
            enabled = throttling != 0;
    }
    if (!problem.empty())
        KeepDamaged(problem);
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
    // leaves a damaged file. A failed save keeps the old file and is logged; the
    // setting still holds for this run and is announced all the same.
    if (!zo::SaveXmlFile(document, documentName)) {
        const int error = errno;
        wxLogSysError(error, "Could not write %s", documentName);
    }
    BroadcastXML(document, CORE_CONFIG_FLAGS);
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
    BroadcastXML(document, CORE_ALARM_FLAGS);
}
