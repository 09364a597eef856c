/*
 * Gives a test process mounts that the rest of the machine does not see. Entering a namespace
 * comes first, and the replaced /run and /dev, a read-only directory or an overlay are then
 * mounted inside it. Failures are returned or kept as text built from errno, and the two directory
 * classes unmount only what they managed to mount.
 */
#include "support/private_mounts.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zotest {

bool PrivateMountsAvailable()
{
    if (geteuid() != 0)
        return false;
    // Being root is not enough where unshare is forbidden, so a child tries it and answers by its
    // exit code; the caller's own namespace stays as it was.
    const pid_t pid = fork();
    if (pid == 0)
        _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static std::string Failed(const std::string& what) { return what + ": " + strerror(errno); }

// A new mount namespace from which nothing mounted propagates back to the machine.
static std::string EnterPrivateNamespace()
{
    if (unshare(CLONE_NEWNS) != 0)
        return Failed("unshare(CLONE_NEWNS)");
    // A new namespace starts with copies of shared mounts that still propagate, so all of them,
    // down from the root, are made private before anything is mounted.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Failed("making / private");
    return "";
}

// Steps already done are not undone on failure: the process stays in the new namespace with
// whatever was mounted so far.
std::string EnterPrivateMounts(const PrivateMounts& mounts)
{
    const std::string entered = EnterPrivateNamespace();
    if (!entered.empty())
        return entered;
    // /var/run is a link to /run on this system, or a directory of its own.
    for (const char* dir : {"/run", "/var/run"}) {
        struct stat st;
        // A link is skipped because mounting on it would follow it and cover the tmpfs just put on
        // /run; a directory that does not exist is skipped too.
        if (lstat(dir, &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        const unsigned long flags = MS_NOSUID | MS_NODEV | (mounts.readOnlyRun ? MS_RDONLY : 0);
        if (mount("tmpfs", dir, "tmpfs", flags, "mode=755") != 0)
            return Failed(std::string("mounting a tmpfs on ") + dir);
    }
    // Unlike /run, this mount must not carry MS_NODEV, or the device nodes created below could not
    // be opened.
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0)
        return Failed("mounting a tmpfs on /dev");
    struct Node {
        const char* path;
        unsigned major, minor;
    } nodes[] = {{"/dev/null", 1, 3}, {"/dev/zero", 1, 5}, {"/dev/full", 1, 7},
                 {"/dev/random", 1, 8}, {"/dev/urandom", 1, 9}};
    for (const auto& n : nodes) {
        // mknod applies the umask, so 0666 under a umask of 022 would become 0644; chmod sets the
        // full mode.
        if (mknod(n.path, S_IFCHR | 0666, makedev(n.major, n.minor)) != 0 || chmod(n.path, 0666) != 0)
            return Failed(std::string("creating ") + n.path);
    }
    struct Link {
        const char* target;
        const char* path;
    } links[] = {{"/proc/self/fd", "/dev/fd"}, {"/proc/self/fd/0", "/dev/stdin"},
                 {"/proc/self/fd/1", "/dev/stdout"}, {"/proc/self/fd/2", "/dev/stderr"},
                 {mounts.logSocket.c_str(), "/dev/log"}};
    for (const auto& l : links) {
        // A link may be made before its target exists, so the log socket can be bound later.
        if (symlink(l.target, l.path) != 0)
            return Failed(std::string("linking ") + l.path);
    }
    return "";
}

ReadOnlyDir::ReadOnlyDir(const std::string& dir) : m_dir(dir)
{
    m_error = EnterPrivateNamespace();
    if (!m_error.empty())
        return;
    // Binding the directory onto itself makes it a mount of its own, whose flags can change
    // without affecting the file system around it.
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        m_error = Failed("binding " + dir);
        return;
    }
    // A bind mount takes the read-only flag only when it is mounted again.
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        m_error = Failed("making " + dir + " read-only");
        // The destructor skips unmounting when an error is set, so the writable bind is removed
        // here.
        umount2(dir.c_str(), MNT_DETACH);
    }
}

ReadOnlyDir::~ReadOnlyDir()
{
    // MNT_DETACH takes the mount out of the tree even while files in it are open.
    if (m_error.empty())
        umount2(m_dir.c_str(), MNT_DETACH);
}

OverlayDir::OverlayDir(const std::string& dir, const std::string& upper, const std::string& work) : m_dir(dir)
{
    // The options are separated by commas, and colons separate lower layers, so the paths must not
    // contain either.
    const std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0)
        m_error = Failed("laying " + upper + " over " + dir);
}

OverlayDir::~OverlayDir()
{
    if (m_error.empty())
        umount2(m_dir.c_str(), MNT_DETACH);
}

}  // namespace zotest
