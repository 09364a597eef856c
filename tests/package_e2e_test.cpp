// test-labels: e2e
// The server package of this build, installed as dpkg installs it: its files
// unpacked into a scratch root, its maintainer scripts run. The test process moves
// into a private mount namespace in which the scratch root's opt, etc and var lie
// over the machine's /opt, /etc and /var, so the package's absolute links lead
// into the scratch root, and the user and folders its scripts make land there; an
// empty /run keeps the scripts away from the machine's systemd.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/private_mounts.h"
#include "support/test_support.h"

namespace {

using zotest::FileExists;
using zotest::Process;
using zotest::ReadFile;
using zotest::TempDir;

// What dpkg gives maintainer scripts.
const char kScriptPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct Outcome {
    int status;
    std::string output;
};

Outcome RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
{
    Process p(argv, env);
    p.CloseStdin();
    const int status = p.Wait(std::chrono::seconds(60));
    return {status, p.Output()};
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string LinkTarget(const std::string& path)
{
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n < 0 ? std::string() : std::string(target, n);
}

bool IsEmptyDirectory(const std::string& path)
{
    boost::system::error_code ec;
    return boost::filesystem::is_directory(path, ec) && boost::filesystem::is_empty(path, ec) && !ec;
}

bool OnPath(const std::string& program) { return RunCommand({"sh", "-c", "command -v " + program}).status == 0; }

class PackageTest : public ::testing::Test {
protected:
    // The package unpacked once as it came, to be looked at, and once more as the
    // installed system, which the running service changes; the namespace is the
    // process's.
    static void SetUpTestSuite()
    {
        s_scratch = new TempDir;
        s_root = *s_scratch / "root";
        const std::string system = *s_scratch / "system";
        for (const auto& argv : {std::vector<std::string>{"dpkg-deb", "-x", ZO_SERVER_PACKAGE, s_root},
                                 std::vector<std::string>{"dpkg-deb", "-x", ZO_SERVER_PACKAGE, system},
                                 std::vector<std::string>{"dpkg-deb", "-e", ZO_SERVER_PACKAGE, *s_scratch / "control"}}) {
            const Outcome unpack = RunCommand(argv);
            if (unpack.status != 0) {
                s_setupError = "dpkg-deb could not unpack " + std::string(ZO_SERVER_PACKAGE) + ":\n" + unpack.output;
                return;
            }
        }
        if (!zotest::PrivateMountsAvailable())
            return;
        const std::string entered = zotest::EnterPrivateMounts({*s_scratch / "no-log"});
        if (!entered.empty()) {
            s_mountError = entered;
            return;
        }
        for (const std::string dir : {"opt", "etc", "var"}) {
            const std::string work = *s_scratch / ("work-" + dir);
            zotest::MakeDir(system + "/" + dir);
            zotest::MakeDir(work);
            s_overlays.emplace_back(new zotest::OverlayDir("/" + dir, system + "/" + dir, work));
            if (!s_overlays.back()->Error().empty()) {
                s_mountError = s_overlays.back()->Error();
                return;
            }
        }
        s_installed = true;
    }

    static void TearDownTestSuite()
    {
        // Off the scratch folders before they go.
        while (!s_overlays.empty())
            s_overlays.pop_back();
        delete s_scratch;
        s_scratch = nullptr;
    }

    void SetUp() override { ASSERT_EQ(s_setupError, "") << "The package must unpack."; }

    static Outcome Script(const std::string& name, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {*s_scratch / ("control/" + name)};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv, {kScriptPath});
    }

    static TempDir* s_scratch;
    static std::string s_root;
    static std::string s_setupError;
    static std::string s_mountError;
    static bool s_installed;
    static std::vector<std::unique_ptr<zotest::OverlayDir>> s_overlays;
};

TempDir* PackageTest::s_scratch = nullptr;
std::string PackageTest::s_root;
std::string PackageTest::s_setupError;
std::string PackageTest::s_mountError;
bool PackageTest::s_installed = false;
std::vector<std::unique_ptr<zotest::OverlayDir>> PackageTest::s_overlays;

TEST_F(PackageTest, HoldsTheServiceTreeItsLinksAndDependsOnTheLibrariesOfItsAbi)
{
    enum Kind { kProgram, kFile, kEmptyDir, kLink };
    struct Entry {
        const char* path;
        Kind kind;
        const char* target;  // of a link
    } entries[] = {
        {"/opt/zodvr/zodvrserver", kProgram, nullptr},
        {"/opt/zodvr/plugins", kEmptyDir, nullptr},
        {"/opt/zodvr/protected-plugins", kEmptyDir, nullptr},
        {"/opt/zodvr/samples/console_plugin.so", kFile, nullptr},
        {"/opt/zodvr/core.xml", kLink, "/etc/zodvr/core.xml"},
        {"/opt/zodvr/plugins.xml", kLink, "/var/lib/zodvr/plugins.xml"},
        {"/usr/sbin/zodvrserver", kLink, "/opt/zodvr/zodvrserver"},
        {"/lib/systemd/system/zodvrserver.service", kFile, nullptr},
        {"/usr/share/doc/zodvrserver/examples/zodvrserver-forking.service", kFile, nullptr},
        {"/usr/share/man/man8/zodvrserver.8.gz", kFile, nullptr},
        {"/usr/share/doc/zodvrserver/copyright", kFile, nullptr},
        {"/usr/share/doc/zodvrserver/changelog.Debian.gz", kFile, nullptr},
    };
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.path);
        const std::string path = s_root + e.path;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << "The package must hold it.";
        switch (e.kind) {
        case kProgram:
            EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0755) << "mode " << std::oct << st.st_mode;
            break;
        case kFile:
            EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0644) << "mode " << std::oct << st.st_mode;
            break;
        case kEmptyDir:
            EXPECT_TRUE(IsEmptyDirectory(path)) << "A plugin folder must ship empty.";
            break;
        case kLink:
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(LinkTarget(path), e.target);
            break;
        }
    }

    // The binary of this build, stripped: the package's ELF class and machine are
    // the build's.
    const std::string packaged = ReadFile(s_root + "/opt/zodvr/zodvrserver");
    const std::string built = ReadFile(zotest::ServerPath());
    ASSERT_GT(packaged.size(), 20u);
    EXPECT_EQ(packaged.substr(0, 20), built.substr(0, 20)) << "The ELF header must be the build's.";
    EXPECT_LT(packaged.size(), built.size()) << "The packaged binary must be stripped.";

    const Outcome fields = RunCommand({"dpkg-deb", "-f", ZO_SERVER_PACKAGE, "Package", "Architecture", "Depends"});
    ASSERT_EQ(fields.status, 0) << fields.output;
    EXPECT_TRUE(Contains(fields.output, "Package: zodvrserver\n")) << fields.output;
    const std::string arch = sizeof(void*) == 4 ? "i386" : "amd64";
    EXPECT_TRUE(Contains(fields.output, "Architecture: " + arch + "\n")) << fields.output;
    // adduser for the maintainer scripts; the rest found by dpkg-shlibdeps.
    for (const char* dependency : {"adduser", "libc6 ", "libdaemon0 ", "libwxbase3.2-1 ", "libtinyxml2.6.2v5 "})
        EXPECT_TRUE(Contains(fields.output, dependency)) << "Depends must name " << dependency << ":\n" << fields.output;
}

TEST_F(PackageTest, UnitsPassSystemdVerificationAndAFaultInOneIsSeen)
{
    if (!OnPath("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed; the units cannot be verified.";
    // The units name the installed executable, which the verification requires to
    // exist: the paths lead into the scratch root. The man page named by
    // Documentation= is looked up in the package's.
    struct Case {
        const char* what;
        const char* unit;
        const char* fault;  // a line put in after [Service], or empty
        const char* named;  // what the verification must say of the fault
    } cases[] = {
        {"the packaged unit", "/lib/systemd/system/zodvrserver.service", "", ""},
        {"the daemon's unit", "/usr/share/doc/zodvrserver/examples/zodvrserver-forking.service", "", ""},
        {"the packaged unit, with a misspelt key", "/lib/systemd/system/zodvrserver.service", "ProtectSytem=strict",
         "ProtectSytem"},
        {"the packaged unit, with a wrong type", "/lib/systemd/system/zodvrserver.service", "Type=notfy", "notfy"},
    };
    const std::string tree = "/opt/zodvr/";
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = ReadFile(s_root + c.unit);
        for (size_t at = 0; (at = text.find(tree, at)) != std::string::npos; at += s_root.size() + tree.size())
            text.insert(at, s_root);
        if (*c.fault)
            text.replace(text.find("[Service]\n"), 10, "[Service]\n" + std::string(c.fault) + "\n");
        const std::string name = c.unit;
        const std::string unit = dir / name.substr(name.rfind('/') + 1);
        zotest::WriteFile(unit, text);
        const Outcome verify = RunCommand({"systemd-analyze", "verify", unit}, {"MANPATH=" + s_root + "/usr/share/man"});
        if (!*c.fault) {
            EXPECT_EQ(verify.status, 0) << verify.output;
            EXPECT_EQ(verify.output, "") << "systemd must find nothing to say of the unit.";
        } else {
            EXPECT_TRUE(Contains(verify.output, c.named))
                << "The verification must name the fault; it said:\n" << verify.output;
        }
    }
}

TEST_F(PackageTest, MaintainerScriptsMakeTheUserAndItsFoldersAndAPurgeRemovesTheFolders)
{
    if (!s_installed && s_mountError.empty())
        GTEST_SKIP() << "Installing needs a private mount namespace (root and unshare -m); the machine's own "
                        "folders are never touched.";
    ASSERT_TRUE(s_installed) << "The scratch system could not be laid over the machine's folders: " << s_mountError;
    const Outcome install = Script("postinst", {"configure"});
    ASSERT_EQ(install.status, 0) << install.output;
    const passwd* user = getpwnam("zodvr");
    ASSERT_NE(user, nullptr) << "postinst must create the user zodvr.";
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    EXPECT_LT(uid, 1000u) << "zodvr must be a system user.";
    EXPECT_STREQ(user->pw_dir, "/var/lib/zodvr");
    const group* grp = getgrnam("zodvr");
    ASSERT_NE(grp, nullptr) << "postinst must create the group zodvr.";
    EXPECT_EQ(grp->gr_gid, gid) << "The group zodvr must be the user's own.";
    for (const char* dir : {"/etc/zodvr", "/var/lib/zodvr"}) {
        SCOPED_TRACE(dir);
        struct stat st;
        ASSERT_EQ(lstat(dir, &st), 0) << "postinst must make it.";
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, uid) << "The service writes there as zodvr.";
        EXPECT_EQ(st.st_gid, gid);
    }
    EXPECT_FALSE(FileExists("/etc/systemd/system/multi-user.target.wants/zodvrserver.service"))
        << "The unit must not be enabled on installation.";

    // An upgrade runs postinst again, with the version before it.
    const Outcome upgrade = Script("postinst", {"configure", "1.0.0.0-1"});
    EXPECT_EQ(upgrade.status, 0) << upgrade.output;
    user = getpwnam("zodvr");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->pw_uid, uid) << "An upgrade must keep the user.";

    for (const char* script : {"prerm", "postrm"}) {
        const Outcome remove = Script(script, {"remove"});
        EXPECT_EQ(remove.status, 0) << script << ":\n" << remove.output;
    }
    EXPECT_TRUE(FileExists("/etc/zodvr") && FileExists("/var/lib/zodvr")) << "A removal keeps the service's files.";
    const Outcome purge = Script("postrm", {"purge"});
    EXPECT_EQ(purge.status, 0) << purge.output;
    EXPECT_FALSE(FileExists("/etc/zodvr")) << "A purge must remove /etc/zodvr.";
    EXPECT_FALSE(FileExists("/var/lib/zodvr")) << "A purge must remove /var/lib/zodvr.";
}

TEST_F(PackageTest, InstalledServiceHostsTheEnabledSampleAndAPluginAndStops)
{
    if (!s_installed && s_mountError.empty())
        GTEST_SKIP() << "Installing needs a private mount namespace (root and unshare -m); the machine's own "
                        "folders are never touched.";
    ASSERT_TRUE(s_installed) << "The scratch system could not be laid over the machine's folders: " << s_mountError;
    const Outcome install = Script("postinst", {"configure"});
    ASSERT_EQ(install.status, 0) << install.output;
    // The sample is enabled as an operator does, by a link into plugins/.
    ASSERT_EQ(symlink("../samples/console_plugin.so", "/opt/zodvr/plugins/console_plugin.so"), 0);
    // Read and written: the copy of Boost.Filesystem fails across into an overlay.
    zotest::WriteFile("/opt/zodvr/plugins/loadonly.so", ReadFile(zotest::PluginPath("loadonly")));
    ASSERT_EQ(chmod("/opt/zodvr/plugins/loadonly.so", 0644), 0);

    // The instance lock lives in HOME, the service user's home.
    Process server({"/opt/zodvr/zodvrserver", "-d"}, {"HOME=/var/lib/zodvr"}, "/");
    ASSERT_TRUE(zotest::WaitUntil([&] { return Contains(server.Output(), "press any key to stop the core"); }))
        << "The installed service should start; it wrote:\n" << server.Output();
    EXPECT_TRUE(Contains(server.Output(), "[console plugin] opened")) << server.Output();

    const std::string report = ReadFile("/opt/zodvr/plugins.xml");
    for (const char* plugin : {"console_plugin.so", "loadonly.so"})
        EXPECT_TRUE(Contains(report, std::string("Filename=\"") + plugin + "\""))
            << "plugins.xml must list " << plugin << ":\n" << report;
    // The scheduler thread writes it once it runs.
    EXPECT_TRUE(zotest::WaitUntil([] { return FileExists("/opt/zodvr/core.xml"); }))
        << "The service must write its configuration.";

    server.CloseStdin();
    EXPECT_EQ(server.Wait(std::chrono::seconds(30)), 0) << "The service should stop cleanly:\n" << server.Output();
    EXPECT_TRUE(Contains(server.Output(), "[console plugin] unloaded")) << server.Output();

    unlink("/opt/zodvr/plugins/console_plugin.so");
    unlink("/opt/zodvr/plugins/loadonly.so");
}

}  // namespace
