// test-labels: unit, e2e
// When the trust rule holds (root and system accounts, by UID_MIN of login.defs) and
// what it refuses, with the service and zodvr-examine run as real accounts on real
// files: a system account's service refuses plugins others could change and loads
// well-formed ones, an ordinary account's service loads them all, and the tool,
// asked for the account or run as it, answers as the service does.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "plugins/trust_rule.h"
#include "support/json_query.h"
#include "support/plugin_report.h"
#include "support/probe.h"
#include "support/test_support.h"

namespace fs = boost::filesystem;

namespace {

using zotest::Contains;
using zotest::InstallProbe;

TEST(TrustRule, UidMinIsReadFromLoginDefsAsTheShadowToolsReadIt)
{
    struct Case {
        const char* what;
        const char* text;  // null: no such file
        uid_t first;
    } cases[] = {
        {"no file", nullptr, 1000},
        {"the setting with tabs", "UID_MIN\t\t 500\n", 500},
        {"among the other settings", "SYS_UID_MIN 100\nUID_MAX 60000\n  UID_MIN 2000\nSUB_UID_MIN 100000\n", 2000},
        {"commented out", "#UID_MIN 500\n", 1000},
        {"the later of two", "UID_MIN 500\nUID_MIN 700\n", 700},
        {"in hexadecimal", "UID_MIN 0x1F4\n", 500},
        {"not a number", "UID_MIN many\n", 1000},
        {"negative", "UID_MIN -5\n", 1000},
        {"beyond a uid", "UID_MIN 99999999999999999999\n", 1000},
        {"without a value", "UID_MIN\n", 1000},
    };
    zotest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "login.defs";
        fs::remove(path);
        if (c.text)
            zotest::WriteFile(path, c.text);
        EXPECT_EQ(zo::FirstUserUid(path.c_str()), c.first);
    }
    EXPECT_EQ(zo::FirstUserUid(dir.path().c_str()), 1000u) << "A folder in the file's place sets nothing.";

    struct Account {
        uid_t uid, first;
        bool checked;
    } accounts[] = {{0, 1000, true}, {1, 1000, true}, {999, 1000, true}, {1000, 1000, false},
                    {65534, 1000, false}, {0, 0, true}, {600, 500, false}, {600, 2000, true}};
    for (const Account& a : accounts)
        EXPECT_EQ(zo::ChecksTrust(a.uid, a.first), a.checked) << "uid " << a.uid << " with UID_MIN " << a.first;
}

struct Account {
    std::string name;
    zotest::RunAs ids;
};

bool FindAccount(const char* name, Account& account)
{
    const struct passwd* const entry = getpwnam(name);
    if (!entry)
        return false;
    account = {entry->pw_name, {entry->pw_uid, entry->pw_gid}};
    return true;
}

void Own(const std::string& path, uid_t owner, mode_t mode)
{
    EXPECT_EQ(chown(path.c_str(), owner, 0), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A service directory as an operator lays it out for an account: the folder, its
// plugin folders, elsewhere/ and the account's home all the account's (mode 0755),
// the service binary root's, and in protected-plugins/ two well-formed plugins,
// good.so the account's (0644) and plain.so root's (0755).
struct ServiceTree {
    explicit ServiceTree(const Account& account)
        : user(account.ids.uid), service(fs::canonical(top.path()).string() + "/svc"), exe(service + "/zodvrserver"),
          plugins(service + "/plugins"), protectedPlugins(service + "/protected-plugins"),
          elsewhere(service + "/elsewhere"), home(service + "/home")
    {
        // Root's, as the folders above a service directory are.
        EXPECT_EQ(chmod(top.path().c_str(), 0755), 0);
        for (const std::string& dir : {service, plugins, protectedPlugins, elsewhere, home}) {
            zotest::MakeDir(dir);
            Own(dir, user, 0755);
        }
        zotest::CopyFile(zotest::ServerPath(), exe);
        Own(exe, 0, 0755);
        Own(InstallProbe(protectedPlugins, "good.so", {{"id", "1"}}), user, 0644);
        Own(InstallProbe(protectedPlugins, "plain.so", {{"id", "2"}}), 0, 0755);
    }

    zotest::TempDir top;
    const uid_t user;
    const std::string service, exe, plugins, protectedPlugins, elsewhere, home;
};

// A user who owns nothing the tests make but what they give him.
const uid_t kOtherUser = 12345;

// The table and the not-loaded names, one per line, of the JSON zodvr-examine
// printed for a service directory, in the form of plugins.xml.
zotest::PluginReport ExaminersReport(const std::string& json)
{
    zotest::PluginReport report;
    const std::string table = zotest::FromJson(json, "'\\n'.join('%d %s' % (t['id'], t['file']) for t in d['table'])");
    const std::string notLoaded = zotest::FromJson(json, "'\\n'.join(d['notLoaded'])");
    if (!table.empty())
        report.table = zotest::Lines(table);
    if (!notLoaded.empty())
        report.notLoaded = zotest::Lines(notLoaded);
    return report;
}

TEST(TrustRule, ASystemAccountsServiceRefusesPluginsOthersCouldChangeAndAnOrdinaryOneLoadsThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "Running the service as other accounts needs root.";
    Account system, ordinary;
    if (!FindAccount("daemon", system) || !FindAccount("nobody", ordinary))
        GTEST_SKIP() << "The accounts daemon and nobody are needed.";
    const uid_t first = zo::FirstUserUid();
    ASSERT_TRUE(zo::ChecksTrust(system.ids.uid, first)) << "The fixture itself is wrong: daemon is no system account.";
    ASSERT_FALSE(zo::ChecksTrust(ordinary.ids.uid, first))
        << "The fixture itself is wrong: nobody is a system account.";

    struct Case {
        const char* what;
        // Installs bad.so in plugins/ and answers why a system account's service
        // refuses it.
        std::function<std::string(const ServiceTree&)> arrange;
    } cases[] = {
        {"a plugin of mode 0666",
         [](const ServiceTree& t) {
             const std::string so = InstallProbe(t.plugins, "bad.so", {{"id", "3"}});
             Own(so, t.user, 0666);
             return so + " is writable by others (mode 0666)";
         }},
        {"a plugin of mode 0664",
         [](const ServiceTree& t) {
             const std::string so = InstallProbe(t.plugins, "bad.so", {{"id", "3"}});
             Own(so, t.user, 0664);
             return so + " is writable by group (mode 0664)";
         }},
        {"a plugin owned by another user",
         [](const ServiceTree& t) {
             const std::string so = InstallProbe(t.plugins, "bad.so", {{"id", "3"}});
             Own(so, kOtherUser, 0644);
             return so + " is owned by uid " + std::to_string(kOtherUser);
         }},
        {"a plugin behind a link whose target's folder is group-writable",
         [](const ServiceTree& t) {
             Own(InstallProbe(t.elsewhere, "bad.so", {{"id", "3"}}), t.user, 0644);
             fs::create_symlink("../elsewhere/bad.so", t.plugins + "/bad.so");
             zotest::CopyFile(t.elsewhere + "/bad.so.conf", t.plugins + "/bad.so.conf");
             Own(t.elsewhere, t.user, 0775);
             return t.elsewhere + " is writable by group (mode 0775)";
         }},
        {"a plugin in a group-writable plugins/",
         [](const ServiceTree& t) {
             Own(InstallProbe(t.plugins, "bad.so", {{"id", "3"}}), t.user, 0644);
             Own(t.plugins, t.user, 0775);
             return t.plugins + " is writable by group (mode 0775)";
         }},
    };
    for (const Case& c : cases) {
        for (const Account* account : {&system, &ordinary}) {
            SCOPED_TRACE(std::string(c.what) + ", as " + account->name);
            const ServiceTree tree(*account);
            const std::string reason = c.arrange(tree);
            const bool checked = account == &system;

            zotest::Process server({tree.exe, "-d"}, {"HOME=" + tree.home}, tree.service, &account->ids);
            server.CloseStdin();
            ASSERT_EQ(server.Wait(), 0) << "The service must start and stop; it wrote:\n" << server.Output();
            const zotest::PluginReport report = zotest::ReadPluginReport(tree.service + "/plugins.xml");
            if (checked) {
                EXPECT_TRUE(Contains(server.Output(), "plugin bad.so not loaded: " + reason + "\n")) << server.Output();
                EXPECT_EQ(report.table, (std::vector<std::string>{"1 good.so", "2 plain.so"}))
                    << "The well-formed plugins, the account's and root's, still load.";
                EXPECT_EQ(report.notLoaded, std::vector<std::string>{"bad.so"});
                for (const std::string& dir : {tree.plugins, tree.elsewhere})
                    EXPECT_FALSE(zotest::FileExists(dir + "/bad.so.log"))
                        << "The refused plugin must not even be loaded.";
            } else {
                EXPECT_FALSE(Contains(server.Output(), "not loaded")) << server.Output();
                EXPECT_EQ(report.table, (std::vector<std::string>{"3 bad.so", "1 good.so", "2 plain.so"}))
                    << "An ordinary account's service loads what it can read.";
                EXPECT_TRUE(report.notLoaded.empty());
            }

            // The tool answers as the service did: asked for the account, and run as it.
            // What plugins print goes to standard error, and the JSON alone to standard output.
            const std::vector<std::string> quiet = {"sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", ZO_EXAMINE_PATH,
                                                    "--json"};
            std::vector<std::string> own = quiet, asked = quiet;
            own.push_back(tree.service);
            asked.push_back("--user=" + account->name);
            asked.push_back(tree.service);
            for (const zotest::RunAs* as : {static_cast<const zotest::RunAs*>(nullptr), &account->ids}) {
                SCOPED_TRACE(as ? "the tool run as the account" : "the tool asked for the account");
                zotest::Process tool(as ? own : asked, {}, "", as);
                tool.CloseStdin();
                EXPECT_EQ(tool.Wait(), checked ? 1 : 0) << tool.Output();
                const std::string json = tool.Output();
                const zotest::PluginReport answer = ExaminersReport(json);
                EXPECT_EQ(answer.table, report.table);
                EXPECT_EQ(answer.notLoaded, report.notLoaded);
                EXPECT_EQ(zotest::FromJson(json, "d['strict'], d['user'], d['uid']"),
                          std::string(checked ? "True " : "False ") + account->name + " " +
                              std::to_string(account->ids.uid));
            }
        }
    }
}

}  // namespace
