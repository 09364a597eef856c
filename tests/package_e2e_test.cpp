// test-labels: e2e
// The server package of this build, installed as dpkg installs it: its files
// unpacked into a scratch root, its maintainer scripts run. The test process moves
// into a private mount namespace in which the scratch root's opt, etc and var lie
// over the machine's /opt, /etc and /var, so the package's absolute links lead
// into the scratch root, and the user and folders its scripts make land there; an
// empty /run keeps the scripts away from the machine's systemd. The SDK package
// is unpacked and asked, by pkg-config and CMake, where it is; the bridge package
// is unpacked and its plugin loaded through a link, as an operator enables it.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/example_plugins.h"
#include "support/notify_socket.h"
#include "support/private_mounts.h"
#include "support/test_support.h"

namespace {

using zotest::FileExists;
using zotest::Process;
using zotest::ReadFile;
using zotest::TempDir;

// What dpkg gives maintainer scripts.
const char kScriptPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The ABI of this build and of its packages.
const bool kI386 = sizeof(void*) == 4;

struct Outcome {
    int status;
    std::string output;
};

Outcome RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
{
    Process p(argv, env);
    p.CloseStdin();
    const int status = p.Wait(std::chrono::seconds(120));
    return {status, p.Output()};
}

using zotest::Contains;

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

using zotest::HasLine;
using zotest::Lines;
using zotest::LinesInOrder;

// The value of a unit's "key=value" line; empty when it has none.
std::string UnitSetting(const std::string& unit, const std::string& key)
{
    for (const auto& line : Lines(unit))
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    return "";
}

// A command line of words parted by spaces, as the unit's ExecStart= is written.
std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

class PackageTest : public ::testing::Test {
protected:
    // The package unpacked once as it came, to be looked at, and once more as the
    // installed system, which the running service changes; the namespace is the
    // process's.
    static void SetUpTestSuite()
    {
        s_scratch = new TempDir;
        s_root = *s_scratch / "root";
        s_devRoot = *s_scratch / "dev";
        s_bridgeRoot = *s_scratch / "bridge";
        const std::string system = *s_scratch / "system";
        for (const auto& argv : {std::vector<std::string>{"dpkg-deb", "-x", ZO_SERVER_PACKAGE, s_root},
                                 std::vector<std::string>{"dpkg-deb", "-x", ZO_SERVER_PACKAGE, system},
                                 std::vector<std::string>{"dpkg-deb", "-e", ZO_SERVER_PACKAGE, *s_scratch / "control"},
                                 std::vector<std::string>{"dpkg-deb", "-x", ZO_DEV_PACKAGE, s_devRoot},
                                 std::vector<std::string>{"dpkg-deb", "-x", ZO_BRIDGE_PACKAGE, s_bridgeRoot}}) {
            const Outcome unpack = RunCommand(argv);
            if (unpack.status != 0) {
                s_setupError = "dpkg-deb could not unpack " + argv[2] + ":\n" + unpack.output;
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
        // /usr too, for the link in /usr/sbin; the machine's programs show through.
        for (const std::string dir : {"opt", "etc", "var", "usr"}) {
            const std::string work = *s_scratch / ("work-" + dir);
            zotest::MakeDir(system + "/" + dir);
            // The overlay's top takes this folder's mode: open to the service's user.
            chmod((system + "/" + dir).c_str(), 0755);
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
    static std::string s_devRoot;
    static std::string s_bridgeRoot;
    static std::string s_setupError;
    static std::string s_mountError;
    static bool s_installed;
    static std::vector<std::unique_ptr<zotest::OverlayDir>> s_overlays;
};

TempDir* PackageTest::s_scratch = nullptr;
std::string PackageTest::s_root;
std::string PackageTest::s_devRoot;
std::string PackageTest::s_bridgeRoot;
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
        {"/opt/zodvr/samples/monitor.so", kFile, nullptr},
        {"/opt/zodvr/core.xml", kLink, "/etc/zodvr/core.xml"},
        {"/opt/zodvr/plugins.xml", kLink, "/var/lib/zodvr/plugins.xml"},
        {"/opt/zodvr/crashes", kLink, "/var/lib/zodvr/crashes"},
        {"/usr/sbin/zodvrserver", kLink, "/opt/zodvr/zodvrserver"},
        {"/usr/bin/zodvr-examine", kProgram, nullptr},
        {"/usr/bin/zodvr-inspect", kLink, "zodvr-examine"},
        {"/usr/bin/zodvr-stat", kProgram, nullptr},
        {"/lib/systemd/system/zodvrserver.service", kFile, nullptr},
        {"/usr/share/doc/zodvrserver/examples/zodvrserver-forking.service", kFile, nullptr},
        {"/usr/share/man/man8/zodvrserver.8.gz", kFile, nullptr},
        {"/usr/share/man/man1/zodvr-examine.1.gz", kFile, nullptr},
        {"/usr/share/man/man1/zodvr-inspect.1.gz", kLink, "zodvr-examine.1.gz"},
        {"/usr/share/man/man1/zodvr-stat.1.gz", kFile, nullptr},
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
    const std::string arch = kI386 ? "i386" : "amd64";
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
    for (const char* dir : {"/etc/zodvr", "/var/lib/zodvr", "/var/lib/zodvr/crashes"}) {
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

TEST_F(PackageTest, BridgePackageHoldsThePluginAmongTheSamplesWhichReadsItsConfigurationBesideItsLink)
{
    const char* const files[] = {
        "/opt/zodvr/samples/qDVRpiBridge.so",
        "/usr/share/doc/zodvrserver-bridge/examples/qDVRpiBridge.conf.example",
        "/usr/share/doc/zodvrserver-bridge/copyright",
        "/usr/share/doc/zodvrserver-bridge/changelog.Debian.gz",
    };
    for (const char* file : files) {
        struct stat st;
        ASSERT_EQ(lstat((s_bridgeRoot + file).c_str(), &st), 0) << "The bridge package must hold " << file;
        EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0644) << file << ": mode " << std::oct << st.st_mode;
    }
    EXPECT_FALSE(FileExists(s_root + "/opt/zodvr/samples/qDVRpiBridge.so")) << "The server package must not hold it.";
    const Outcome bridge = RunCommand({"dpkg-deb", "-f", ZO_BRIDGE_PACKAGE, "Package", "Depends"});
    EXPECT_TRUE(Contains(bridge.output, "Package: zodvrserver-bridge\n")) << bridge.output;
    for (const char* dependency : {"zodvrserver (= " ZO_VERSION "-1)", "libnats"})
        EXPECT_TRUE(Contains(bridge.output, dependency)) << "Depends must name " << dependency << ":\n" << bridge.output;
    const Outcome server = RunCommand({"dpkg-deb", "-f", ZO_SERVER_PACKAGE, "Depends"});
    EXPECT_FALSE(Contains(server.output, "libnats")) << "The server must not need the NATS client:\n" << server.output;

    // Enabled as the operator does: a link in plugins/ and the configuration beside
    // the link. A configuration beside the library itself would refuse the load.
    TempDir tree;
    zotest::CopyFile(s_root + "/opt/zodvr/zodvrserver", tree / "zodvrserver");
    ASSERT_EQ(chmod((tree / "zodvrserver").c_str(), 0755), 0);
    zotest::MakeDir(tree / "plugins");
    const std::string library = s_bridgeRoot + "/opt/zodvr/samples/qDVRpiBridge.so";
    ASSERT_EQ(symlink(library.c_str(), (tree / "plugins/qDVRpiBridge.so").c_str()), 0);
    zotest::WriteFile(tree / "plugins/qDVRpiBridge.conf", "node = linked\nurl = nats://127.0.0.1:1\nimport = x.>\n");
    zotest::WriteFile(s_bridgeRoot + "/opt/zodvr/samples/qDVRpiBridge.conf", "not = read\n");
    Process service({tree / "zodvrserver", "-d"}, {"HOME=" + tree.path()}, tree.path());
    EXPECT_TRUE(zotest::WaitUntil([&] { return Contains(service.Output(), "NATS bridge linked cannot connect"); }))
        << "The bridge should load with the configuration beside its link; the service wrote:\n"
        << service.Output();
    service.CloseStdin();
    EXPECT_EQ(service.Wait(std::chrono::seconds(30)), 0) << service.Output();
    unlink((s_bridgeRoot + "/opt/zodvr/samples/qDVRpiBridge.conf").c_str());
}

TEST_F(PackageTest, DevPackageHoldsTheSdkOfItsAbiWithTheGuideAndItsExamples)
{
    const std::string abiDir = std::string("/usr/lib/") + (kI386 ? "i386" : "x86_64") + "-linux-gnu/cmake/zodvr/";
    const std::string doc = "/usr/share/doc/zodvrserver-dev/";
    const std::vector<std::string> files = {
        "/usr/include/zodvr/plugin.h",
        "/usr/share/pkgconfig/zodvr-plugin.pc",
        abiDir + "zodvrConfig.cmake",
        abiDir + "zodvrConfigVersion.cmake",
        // Shared by both ABIs' packages: the stand-in that refuses an ABI without its SDK.
        "/usr/share/cmake/zodvr/zodvrConfig.cmake",
        "/usr/share/cmake/zodvr/zodvrConfigVersion.cmake",
        "/usr/share/cmake/zodvr/zodvrAddPlugin.cmake",
        "/usr/share/cmake/zodvr/i386.cmake",
        doc + "copyright",
        doc + "changelog.Debian.gz",
        doc + "plugin-guide.md",
        doc + "examples/Makefile",
        doc + "examples/CMakeLists.txt",
        doc + "examples/example_events.h",
        doc + "examples/logger.c",
        doc + "examples/ticker.cpp",
        doc + "examples/keeper.c",
        doc + "examples/reader.c",
        doc + "examples/streamer.cpp",
        doc + "examples/console_plugin.c",
    };
    for (const std::string& file : files) {
        struct stat st;
        ASSERT_EQ(lstat((s_devRoot + file).c_str(), &st), 0) << "The dev package must hold " << file;
        EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0644) << file << ": mode " << std::oct << st.st_mode;
    }
    const Outcome fields = RunCommand({"dpkg-deb", "-f", ZO_DEV_PACKAGE, "Package", "Architecture", "Multi-Arch"});
    EXPECT_EQ(fields.output, std::string("Package: zodvrserver-dev\nArchitecture: ") + (kI386 ? "i386" : "amd64") +
                                 "\nMulti-Arch: same\n")
        << "The packages of both ABIs must install side by side.";
}

// As a plugin author uses the installed SDK: the package unpacked over the scratch
// system's /usr, the shipped examples copied and built by their Makefile through
// pkg-config and by their CMakeLists.txt through find_package, as the system finds
// them, for the package's ABI; the plugins work in the service. A build for the other
// ABI is refused by name.
TEST_F(PackageTest, InstalledSdkBuildsTheShippedExamplesAndRefusesTheOtherAbi)
{
    if (!s_installed && s_mountError.empty())
        GTEST_SKIP() << "Installing needs a private mount namespace (root and unshare -m); the machine's own "
                        "folders are never touched.";
    ASSERT_TRUE(s_installed) << "The scratch system could not be laid over the machine's folders: " << s_mountError;
    const Outcome unpack = RunCommand({"dpkg-deb", "-x", ZO_DEV_PACKAGE, "/"});
    ASSERT_EQ(unpack.status, 0) << unpack.output;

    // The compiler is given no folder: the header is in the system's.
    const Outcome cflags = RunCommand({"pkg-config", "--cflags", "zodvr-plugin"}, {kScriptPath});
    ASSERT_EQ(cflags.status, 0) << cflags.output;
    EXPECT_TRUE(cflags.output == "\n" || cflags.output == "-I/usr/include \n")
        << "pkg-config must name the include folder plainly, if at all: " << cflags.output;

    const std::string examples = *s_scratch / "examples", byMake = *s_scratch / "by-make",
                      byCMake = *s_scratch / "by-cmake";
    const Outcome copy = RunCommand({"cp", "-R", "/usr/share/doc/zodvrserver-dev/examples", examples});
    ASSERT_EQ(copy.status, 0) << copy.output;
    zotest::MakeDir(byMake);
    std::vector<std::string> configure = {"cmake", "-S", examples, "-B", byCMake};
    if (kI386)
        configure.push_back("-DCMAKE_TOOLCHAIN_FILE=/usr/share/cmake/zodvr/i386.cmake");
    const struct Build {
        std::string out;  // where the plugins land
        std::vector<std::vector<std::string>> commands;
    } builds[] = {
        {byMake, {{"make", "-s", "-j4", "-C", examples, "OUT=" + byMake, kI386 ? "ABI=-m32" : "ABI="}}},
        {byCMake, {configure, {"cmake", "--build", byCMake, "-j4"}}},
    };
    for (const Build& b : builds) {
        const std::string& out = b.out;
        SCOPED_TRACE(out);
        bool built = true;
        for (const auto& command : b.commands) {
            const Outcome build = RunCommand(command, {kScriptPath});
            EXPECT_EQ(build.status, 0) << "The shipped examples must build; it wrote:\n" << build.output;
            built = built && build.status == 0;
        }
        if (!built)
            continue;
        std::vector<std::string> plugins;
        for (const std::string& name : zotest::ExampleFileNames())
            plugins.push_back(out + "/" + name);
        TempDir service;
        zotest::ExpectExampleEffects(zotest::RunExamples(service, plugins));
    }

    const std::string other = *s_scratch / "other-abi";
    zotest::MakeDir(other);
    zotest::WriteFile(other + "/CMakeLists.txt",
                      "cmake_minimum_required(VERSION 3.16)\nproject(other C)\nfind_package(zodvr REQUIRED)\n");
    std::vector<std::string> otherConfigure = {"cmake", "-S", other, "-B", other + "/build"};
    if (!kI386)
        otherConfigure.push_back("-DCMAKE_TOOLCHAIN_FILE=/usr/share/cmake/zodvr/i386.cmake");
    const Outcome refused = RunCommand(otherConfigure, {kScriptPath});
    EXPECT_NE(refused.status, 0) << refused.output;
    std::string joined;  // CMake folds the reason over lines
    std::istringstream words(refused.output);
    for (std::string word; words >> word;)
        joined += (joined.empty() ? "" : " ") + word;
    const std::string reason = kI386 ? "the SDK for 64-bit plugins (zodvrserver-dev:amd64) is not installed in /usr"
                                     : "the SDK for 32-bit plugins (zodvrserver-dev:i386) is not installed in /usr";
    EXPECT_TRUE(Contains(joined, reason)) << "The refusal must name the SDK missing:\n" << refused.output;
}

// As systemd runs the packaged unit: its ExecStart's arguments, started through
// the link in /usr/sbin, as its user and group with their groups, without new
// privileges, in /, HOME the user's home, and NOTIFY_SOCKET at a socket of the
// test where the service manager's would be. The rest of the unit's sandbox is
// systemd's own.
TEST_F(PackageTest, InstalledServiceRunsAsItsUnitRunsIt)
{
    if (!s_installed && s_mountError.empty())
        GTEST_SKIP() << "Installing needs a private mount namespace (root and unshare -m); the machine's own "
                        "folders are never touched.";
    ASSERT_TRUE(s_installed) << "The scratch system could not be laid over the machine's folders: " << s_mountError;
    if (!OnPath("setpriv"))
        GTEST_SKIP() << "Starting the service as its user needs setpriv.";
    // A fresh installation: whatever the service leaves, it wrote.
    const Outcome purge = Script("postrm", {"purge"});
    ASSERT_EQ(purge.status, 0) << purge.output;
    const Outcome install = Script("postinst", {"configure"});
    ASSERT_EQ(install.status, 0) << install.output;

    const std::string unit = ReadFile(s_root + "/lib/systemd/system/zodvrserver.service");
    const std::vector<std::string> exec = Words(UnitSetting(unit, "ExecStart"));
    ASSERT_FALSE(exec.empty()) << "The unit must have an ExecStart:\n" << unit;
    ASSERT_EQ(LinkTarget("/usr/sbin/zodvrserver"), exec[0]) << "/usr/sbin/zodvrserver must lead to what the unit runs.";
    const std::string userName = UnitSetting(unit, "User"), groupName = UnitSetting(unit, "Group");
    const passwd* user = getpwnam(userName.c_str());
    const group* grp = getgrnam(groupName.c_str());
    ASSERT_TRUE(user && grp) << "postinst must create the unit's user " << userName << " and group " << groupName;
    const uid_t uid = user->pw_uid;
    const gid_t gid = grp->gr_gid;
    const std::string home = user->pw_dir;

    // The sample enabled by a link, and a library whose dependency is not there.
    ASSERT_EQ(symlink("../samples/monitor.so", "/opt/zodvr/plugins/monitor.so"), 0);
    zotest::WriteFile("/opt/zodvr/plugins/needsdep.so", ReadFile(zotest::PluginPath("needsdep")));
    ASSERT_EQ(chmod("/opt/zodvr/plugins/needsdep.so", 0644), 0);

    // The operator's look before starting it, with the installed tool.
    const Outcome examined = RunCommand({"zodvr-examine", "/opt/zodvr"}, {kScriptPath});
    EXPECT_EQ(examined.status, 1) << "Something would fail:\n" << examined.output;
    for (const char* fate : {"plugins/monitor.so: accepted", "plugins/needsdep.so: not-loaded"})
        EXPECT_TRUE(Contains(examined.output, fate)) << examined.output;

    // Any process may send to systemd's socket; this one is bound in the private /run.
    zotest::MakeDir("/run/systemd");
    zotest::NotifySocket notify("/run/systemd/notify");
    ASSERT_EQ(chmod("/run/systemd/notify", 0777), 0);

    // Standard error is the journal's stream, as systemd hands it over: each line
    // carries its priority.
    std::vector<std::string> argv = {"sh",
                                     "-c",
                                     "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\"",
                                     "setpriv",
                                     "--reuid=" + userName,
                                     "--regid=" + groupName,
                                     "--init-groups",
                                     "--no-new-privs",
                                     "/usr/sbin/zodvrserver"};
    argv.insert(argv.end(), exec.begin() + 1, exec.end());
    Process server(argv, {"HOME=" + home, "USER=" + userName, "LOGNAME=" + userName, notify.Env()}, "/");
    server.CloseStdin();
    const int ready = notify.WaitFor("READY=1", server.pid());
    ASSERT_GE(ready, 0) << "The service must tell systemd it is ready; it wrote:\n" << server.Output();
    EXPECT_EQ(notify.Messages()[ready].text, "READY=1\nSTATUS=1 plugin loaded, 1 failed to load")
        << "The sample loads, the library without its dependency does not.";
    struct stat proc;
    ASSERT_EQ(stat(("/proc/" + std::to_string(server.pid())).c_str(), &proc), 0);
    EXPECT_EQ(proc.st_uid, uid) << "The service must run as " << userName;
    // At warning, as journalctl -p warning shows it.
    EXPECT_TRUE(HasLine(server.Output(),
                        "<4>plugin needsdep.so did not load: libzodep.so.1: cannot open shared object file: No such "
                        "file or directory"))
        << "The unit's --verbose must name the library and why it did not load, as a warning:\n" << server.Output();
    const std::string report = ReadFile("/opt/zodvr/plugins.xml");
    EXPECT_TRUE(Contains(report, "Filename=\"monitor.so\" Opened=\"1\"")) << "The sample must be opened:\n" << report;
    // The scheduler thread writes it once it runs.
    EXPECT_TRUE(zotest::WaitUntil([] { return FileExists("/opt/zodvr/core.xml"); }))
        << "The service must write its configuration.";

    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.Wait(std::chrono::seconds(30)), 0) << "The service should stop cleanly:\n" << server.Output();
    EXPECT_TRUE(LinesInOrder(server.Output(), {"<6>Received signal 15, Exiting...", "<6>Done"})) << server.Output();
    EXPECT_TRUE(zotest::HasState(notify.Messages().back(), "STOPPING=1")) << "The stop must be told to systemd last.";

    struct Written {
        const char* link;
        const char* target;
    } written[] = {{"/opt/zodvr/core.xml", "/etc/zodvr/core.xml"},
                   {"/opt/zodvr/plugins.xml", "/var/lib/zodvr/plugins.xml"}};
    for (const Written& w : written) {
        SCOPED_TRACE(w.link);
        struct stat st;
        ASSERT_EQ(lstat(w.link, &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "The file must be written through the link, which stays.";
        EXPECT_EQ(LinkTarget(w.link), w.target);
        ASSERT_EQ(lstat(w.target, &st), 0) << "The service must write the link's target.";
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, uid) << "The service writes it as " << userName;
        EXPECT_EQ(st.st_gid, gid);
    }

    unlink("/opt/zodvr/plugins/monitor.so");
    unlink("/opt/zodvr/plugins/needsdep.so");
}

}  // namespace
