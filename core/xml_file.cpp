/*
 * Writes an XML document to a temporary file in the target's own folder, which keeps the rename
 * within one filesystem, and syncs it to disk before the rename makes it visible.
 */
#include "core/xml_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml.h>
#include <vector>

namespace zo {

bool SaveXmlFile(const TiXmlDocument& document, const std::string& path)
{
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0)
        return false;
    // mkstemp creates the file 0600; the report and the setting are meant to be read.
    fchmod(fd, 0644);
    FILE* fp = fdopen(fd, "w");
    if (!fp) {
        close(fd);
        unlink(name.data());
        return false;
    }
    // ok stands last in each condition so that the flush, the sync and above all the close still
    // run after an earlier failure.
    bool ok = document.SaveFile(fp);
    ok = fflush(fp) == 0 && ok;
    ok = fsync(fileno(fp)) == 0 && ok;
    ok = fclose(fp) == 0 && ok;
    if (!ok || rename(name.data(), path.c_str()) != 0) {
        unlink(name.data());
        return false;
    }
    return true;
}

}  // namespace zo
