// A private mount namespace for a test: its own /run and /dev, with /dev/log
// leading to a socket the test owns, so nothing reaches the machine's files.
#pragma once

#include <string>

namespace zotest {

// True when this process may make private mount namespaces (root, unshare -m).
bool PrivateMountsAvailable();

struct PrivateMounts {
    std::string logSocket;     // where /dev/log leads
    bool readOnlyRun = false;  // /run (and /var/run) refuse every write, even root's
};

// Moves the calling process, which must have a single thread, into a new private
// mount namespace: an empty /run, and a /dev holding only null, zero, full, random,
// urandom, the fd links and /dev/log (no console, so a log record that cannot be
// delivered is dropped). Children started afterwards share it. Returns an empty
// text on success, otherwise what failed.
std::string EnterPrivateMounts(const PrivateMounts& mounts);

// Mounts dir read-only over itself for the object's life, so that it refuses every
// write, even root's. The calling thread first moves into a new private mount
// namespace, so the machine never sees the mount; threads it starts afterwards see it.
// A working directory taken inside dir before stays writable: take it again after.
class ReadOnlyDir {
public:
    explicit ReadOnlyDir(const std::string& dir);
    ~ReadOnlyDir();
    ReadOnlyDir(const ReadOnlyDir&) = delete;
    ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

    // Empty when the mount is in place, otherwise what failed.
    const std::string& Error() const { return m_error; }

private:
    std::string m_dir;
    std::string m_error;
};

// Lays upper over dir for the object's life: what dir holds shows through, what
// is made or changed there lands in upper. work is the overlay's own scratch
// folder, empty and on upper's file system. The calling process must be in a
// private mount namespace already (EnterPrivateMounts), so the machine never sees
// the mount.
class OverlayDir {
public:
    OverlayDir(const std::string& dir, const std::string& upper, const std::string& work);
    ~OverlayDir();
    OverlayDir(const OverlayDir&) = delete;
    OverlayDir& operator=(const OverlayDir&) = delete;

    // Empty when the overlay is in place, otherwise what failed.
    const std::string& Error() const { return m_error; }

private:
    std::string m_dir;
    std::string m_error;
};

}  // namespace zotest
