// The scan of a plugin directory. Every failure of the file system is swallowed:
// a missing or unreadable plugin directory must not keep the service from starting.
#include "plugins/directory_scan.h"

#include <algorithm>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

namespace fs = boost::filesystem;

namespace zo {

void GetFiles(const fs::path& directory, const std::string& extension, std::vector<fs::path>& others,
              std::vector<fs::path>& named)
{
    boost::system::error_code ec;
    if (!fs::exists(fs::status(directory, ec)) || ec)
        return;
    if (!fs::is_directory(fs::status(directory, ec)) || ec)
        return;

    fs::directory_iterator it(directory, ec);
    if (ec)
        return;
    const fs::path wanted(extension);
    const fs::directory_iterator end;
    while (it != end) {
        const fs::path& path = it->path();
        const bool isNamed = path.filename().native().find("qDVRpi") != std::string::npos;
        // status() follows a symbolic link to what it names.
        boost::system::error_code entryError;
        const fs::file_status st = it->status(entryError);
        if (!entryError && fs::is_regular_file(st) && path.extension() == wanted)
            (isNamed ? named : others).push_back(path);
        it.increment(ec);
        if (ec)
            return;
    }
}

std::vector<fs::path> LoadOrder(const fs::path& base)
{
    std::vector<fs::path> others, named;
    GetFiles(base / "plugins", ".so", others, named);
    GetFiles(base / "protected-plugins", ".so", others, named);
    std::sort(others.begin(), others.end());
    named.insert(named.end(), others.begin(), others.end());
    return named;
}

}  // namespace zo
