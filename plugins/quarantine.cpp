/*
 * Keeps repeatedly crashing plugins from loading, with the crash records on disk as its memory.
 * Holds counts the records that blame a file and notes those that quarantine it; CleanStop deletes
 * all but the noted ones, so the quarantine outlasts a clean stop. Configure must come before
 * both.
 */
#include "plugins/quarantine.h"

#include <stdio.h>

#include <algorithm>

#include <wx/log.h>

#include "plugins/library.h"

bool CQuarantine::Holds(const std::string& path, const std::string& fileName)
{
    if (m_threshold == 0 || m_folder.empty())
        return false;
    // Read once, at the first question, so every plugin of this start is judged by the same
    // records.
    if (!m_read) {
        m_records = zo::ReadCrashRecords(m_folder);
        m_read = true;
    }
    std::vector<const zo::CCrashRecord*> blaming;
    for (const zo::CCrashRecord& r : m_records)
        if (zo::BlamesFile(r, path))
            blaming.push_back(&r);
    // With a threshold of 3, two records still let the plugin load and the third quarantines it.
    if (blaming.size() < m_threshold)
        return false;
    wxString list;
    for (const zo::CCrashRecord* r : blaming) {
        list += wxString::Format("%s %s (%s)", list.empty() ? "" : ";", zo::FileNameText(r->file),
                                 zo::FileNameText(zo::RecordText(*r)));
        m_kept.push_back(r->file);
    }
    wxLogWarning("plugin %s quarantined, not loaded: blamed by %u crash records since the last clean stop;"
                 " \"zodvrserver --forgive=%s\" or a new file of it loads it again. Its records:%s",
                 zo::FileNameText(fileName), static_cast<unsigned>(blaming.size()), zo::FileNameText(fileName), list);
    m_quarantined.push_back(fileName);
    return true;
}

void CQuarantine::CleanStop()
{
    if (m_folder.empty())
        return;
    for (const zo::CCrashRecord& r : zo::ReadCrashRecords(m_folder))
        if (std::find(m_kept.begin(), m_kept.end(), r.file) == m_kept.end())
            remove(r.file.c_str());
}

std::vector<zo::CCrashRecord> CQuarantine::Forgive(const std::string& folder, const std::string& file)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is taken whole.
    const std::string name = file.substr(file.rfind('/') + 1);
    std::vector<zo::CCrashRecord> forgiven;
    for (const zo::CCrashRecord& r : zo::ReadCrashRecords(folder)) {
        if (!file.empty() && r.plugin != name)
            continue;
        // A record that could not be deleted still counts, so it is not returned as forgiven.
        if (remove(r.file.c_str()) == 0)
            forgiven.push_back(r);
    }
    return forgiven;
}
