// The bridge's configuration and credentials files: what each key sets, and the
// errors that name the line without showing a secret.
#include <gtest/gtest.h>

#include <string>

#include "bridge_config.h"

namespace {

using zobridge::BridgeConfig;
using zobridge::Credentials;

TEST(BridgeConfig, ReadsEveryKeyAndKeepsDefaultsForTheRest)
{
    BridgeConfig cfg;
    std::string error;
    ASSERT_TRUE(zobridge::ParseConfig("# a comment\n"
                                      "  node = tuner-1 \r\n"
                                      "\n"
                                      "prefix = dvr.home\n"
                                      "id = 0x4E410001\n"
                                      "url = nats://10.0.0.1:4222\n"
                                      "url = tls://10.0.0.2:4443\n"
                                      "export_mask1 = 0x00000123\n"
                                      "export_mask8 = 4294967295\n"
                                      "export_broadcasts = yes\n"
                                      "export_controls = yes\n"
                                      "import = dvr.home.*.00000123\n"
                                      "import = dvr.home.>\n"
                                      "credentials = secret.txt\n"
                                      "tls = yes\n"
                                      "ca_file = /etc/ca.pem\n"
                                      "queue_bytes = 65536\n"
                                      "export_flush = yes\n"
                                      "reconnect_wait_ms = 50\n"
                                      "reconnect_max_ms = 800\n"
                                      "import_pending = 1000",
                                      cfg, error))
        << error;
    EXPECT_EQ(cfg.node, "tuner-1");
    EXPECT_EQ(cfg.prefix, "dvr.home");
    EXPECT_EQ(cfg.id, 0x4E410001u);
    EXPECT_EQ(cfg.urls, (std::vector<std::string>{"nats://10.0.0.1:4222", "tls://10.0.0.2:4443"}));
    EXPECT_EQ(cfg.exportMasks[1], 0x123u);
    EXPECT_EQ(cfg.exportMasks[8], 0xFFFFFFFFu);
    EXPECT_EQ(cfg.exportMasks[0], 0u) << "A mask the file does not give should stay 0.";
    EXPECT_TRUE(cfg.exportBroadcasts);
    EXPECT_TRUE(cfg.exportControls);
    EXPECT_EQ(cfg.imports, (std::vector<std::string>{"dvr.home.*.00000123", "dvr.home.>"}));
    EXPECT_EQ(cfg.credentialsFile, "secret.txt");
    EXPECT_TRUE(cfg.tls);
    EXPECT_EQ(cfg.caFile, "/etc/ca.pem");
    EXPECT_EQ(cfg.queueBytes, 65536u);
    EXPECT_TRUE(cfg.exportFlush);
    EXPECT_EQ(cfg.reconnectWaitMs, 50u);
    EXPECT_EQ(cfg.reconnectMaxMs, 800u);
    EXPECT_EQ(cfg.importPendingMsgs, 1000u);

    BridgeConfig least;
    ASSERT_TRUE(zobridge::ParseConfig("node=a\nimport=x.>\n", least, error)) << error;
    EXPECT_EQ(least.prefix, "zodvr");
    EXPECT_EQ(least.id, zobridge::kDefaultBridgeId);
    EXPECT_EQ(least.urls, (std::vector<std::string>{"nats://127.0.0.1:4222"}));
    EXPECT_FALSE(least.tls);
    EXPECT_FALSE(least.exportControls) << "Control events should stay home unless asked for.";
    EXPECT_FALSE(least.exportFlush);
}

TEST(BridgeConfig, RefusesABadFileNamingTheLine)
{
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"node = a\nimport = x\nfoo = 1\n", "line 3: unknown key \"foo\""},
        {"# c\nnode = a\njust words\n", "line 3: expected \"key = value\", not \"just words\""},
        {"= 5\n", "line 1: expected \"key = value\", not \"= 5\""},
        {"node = a b\n", "line 1: \"node\" needs 1 to 64 letters, digits, '_' or '-', not \"a b\""},
        {"node = a.b\n", "line 1: \"node\" needs 1 to 64 letters, digits, '_' or '-', not \"a.b\""},
        {"node = a\nid = 0\n", "line 2: \"id\" needs a number from 1 to 4294967295, not \"0\""},
        {"node = a\nid = 12x\n", "line 2: \"id\" needs a number from 1 to 4294967295, not \"12x\""},
        {"node = a\nid = -1\n", "line 2: \"id\" needs a number from 1 to 4294967295, not \"-1\""},
        {"node = a\nid = 0x100000000\n", "line 2: \"id\" needs a number from 1 to 4294967295, not \"0x100000000\""},
        {"node = a\nid = 0x80000000\n", "line 2: \"id\" may not be the core's own id 0x80000000"},
        {"node = a\nexport_mask9 = 1\n", "line 2: unknown key \"export_mask9\""},
        {"node = a\nexport_broadcasts = true\n", "line 2: \"export_broadcasts\" needs yes or no, not \"true\""},
        {"node = a\nurl = http://x:1\n", "line 2: \"url\" needs one nats://host:port or tls://host:port, not \"http://x:1\""},
        {"node = a\nurl = nats://a:1,nats://b:2\n",
         "line 2: \"url\" needs one nats://host:port or tls://host:port, not \"nats://a:1,nats://b:2\""},
        {"node = a\nprefix = a..b\n",
         "line 2: \"prefix\" needs dot-separated tokens without blanks or wildcards, not \"a..b\""},
        {"node = a\nprefix = a.*\n",
         "line 2: \"prefix\" needs dot-separated tokens without blanks or wildcards, not \"a.*\""},
        {"node = a\nimport = a.>.b\n",
         "line 2: \"import\" needs a subject of dot-separated tokens ('*' for one token, '>' last for the rest), "
         "not \"a.>.b\""},
        {"node = a\nimport = a.b*\n",
         "line 2: \"import\" needs a subject of dot-separated tokens ('*' for one token, '>' last for the rest), "
         "not \"a.b*\""},
        {"node = a\nqueue_bytes = 10\n", "line 2: \"queue_bytes\" needs a number from 4096 to 1073741824, not \"10\""},
        {"node = a\nimport = x\nreconnect_wait_ms = 500\nreconnect_max_ms = 100\n",
         "\"reconnect_max_ms\" is below \"reconnect_wait_ms\""},
        {"import = x\n", "no \"node\" given"},
        {"node = a\n", "nothing to carry: no \"export_mask<N>\", \"export_broadcasts\", \"export_controls\" or \"import\" "
                       "given"},
        {"node = a\nexport_controls = 1\n", "line 2: \"export_controls\" needs yes or no, not \"1\""},
        {"", "no \"node\" given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BridgeConfig cfg;
        std::string error;
        EXPECT_FALSE(zobridge::ParseConfig(c.text, cfg, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(BridgeConfig, NeverShowsASecretPutWhereItDoesNotBelong)
{
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"node = a\npassword = s3cr3t-value\n", "line 2: \"password\" belongs in the file named by \"credentials\""},
        {"node = a\ntoken = s3cr3t-value\n", "line 2: \"token\" belongs in the file named by \"credentials\""},
        {"node = a\nuser = s3cr3t-value\n", "line 2: \"user\" belongs in the file named by \"credentials\""},
        {"node = a\nurl = nats://bob:s3cr3t-value@host:4222\n",
         "line 2: a url may not carry credentials; name a \"credentials\" file instead"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BridgeConfig cfg;
        std::string error;
        EXPECT_FALSE(zobridge::ParseConfig(c.text, cfg, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.find("s3cr3t"), std::string::npos);
    }
}

TEST(BridgeConfig, ReadsCredentialsAndRefusesThemWithoutQuotingThem)
{
    struct Case {
        const char* text;
        bool ok;
        const char* user;
        const char* password;
        const char* token;
        const char* error;
    } cases[] = {
        {"user = bob\npassword = s3cr3t = x\n", true, "bob", "s3cr3t = x", "", ""},
        {"# token for node a\ntoken = s3cr3t\n", true, "", "", "s3cr3t", ""},
        {"user = bob\n", false, "", "", "", "needs \"user\" and \"password\", or \"token\""},
        {"token = s3cr3t\nuser = bob\npassword = s3cr3t\n", false, "", "", "",
         "give either \"token\" or \"user\" and \"password\", not both"},
        {"s3cr3t\n", false, "", "", "", "line 1: expected \"key = value\""},
        {"user = bob\ns3cr3t = x\n", false, "", "", "", "line 2: unknown key"},
        {"token =\n", false, "", "", "", "line 1: \"token\" is empty"},
        {"", false, "", "", "", "needs \"user\" and \"password\", or \"token\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Credentials creds;
        std::string error;
        EXPECT_EQ(zobridge::ParseCredentials(c.text, creds, error), c.ok);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.find("s3cr3t"), std::string::npos);
        if (c.ok) {
            EXPECT_EQ(creds.user, c.user);
            EXPECT_EQ(creds.password, c.password);
            EXPECT_EQ(creds.token, c.token);
        }
    }
}

TEST(BridgeConfig, TellsValidSubjects)
{
    struct Case {
        const char* subject;
        bool plain, withWildcards;
    } cases[] = {
        {"zodvr.a.00000123", true, true}, {"a", true, true},          {"a.*.c", false, true},
        {"a.>", false, true},             {">", false, true},         {"a.>.c", false, false},
        {"a..b", false, false},           {".a", false, false},       {"a.", false, false},
        {"a b", false, false},            {"a.b*", false, false},     {"", false, false},
        {"a.\tb", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(zobridge::ValidSubject(c.subject, false), c.plain);
        EXPECT_EQ(zobridge::ValidSubject(c.subject, true), c.withWildcards);
    }
}

}  // namespace
