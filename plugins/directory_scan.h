// Finding plugin libraries in one directory.
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace zo {

// Appends the full path of every regular file directly inside directory (symbolic
// links followed) whose extension equals extension, compared as paths, in listing
// order: to named when its file name contains "qDVRpi" (case-sensitive), to others
// otherwise. A directory that is missing or cannot be read adds nothing; an entry
// that cannot be examined is skipped; a listing that fails part-way keeps what it
// found so far. Nothing is reported.
void GetFiles(const boost::filesystem::path& directory, const std::string& extension,
              std::vector<boost::filesystem::path>& others,
              std::vector<boost::filesystem::path>& named);

// The candidates of the service whose executable lives in base, in load order:
// from "plugins", then "protected-plugins", every library whose name contains
// "qDVRpi" in listing order, then every other one sorted by full path.
std::vector<boost::filesystem::path> LoadOrder(const boost::filesystem::path& base);

}  // namespace zo
