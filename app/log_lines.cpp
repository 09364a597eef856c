// The standard error log target of the supervised mode.
#include "app/log_lines.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/log_syslog.h"

namespace {

// The journal names the stream it gave a service as "device:inode" in
// JOURNAL_STREAM; standard error redirected elsewhere no longer matches it.
bool StderrIsJournal()
{
    const char* stream = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    struct stat st;
    return stream && sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && fstat(STDERR_FILENO, &st) == 0 &&
           st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

wxLogLines::wxLogLines() : m_bPriorities(StderrIsJournal()) {}

void wxLogLines::Write(wxLogLevel level, const wxString& text)
{
    std::string line;
    if (m_bPriorities)
        line = "<" + std::to_string(wxLogSyslog::Priority(level)) + ">";
    line += text.utf8_string();
    // One record, one line: the journal would make each line a record of its own.
    for (char& c : line)
        if (c == '\n')
            c = ' ';
    line += '\n';
    // One write for the whole line, so that lines of several threads never mix.
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}
