// The bridge's configuration and credentials files: what each key sets, and the
// errors that name the line without showing a secret.
#include <string.h>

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

TEST(BridgeConfig, ReadsTheDurableModeAndKeepsItOffByDefault)
{
    BridgeConfig cfg;
    std::string error;
    ASSERT_TRUE(zobridge::ParseConfig("node = a\nimport = zodvr.*.00000123\ndurable = yes\nstream = EVENTS-1\n"
                                      "stream_storage = memory\nstream_replicas = 3\nstream_max_bytes = 0x200000000\n"
                                      "stream_max_msgs = 1000000\nstream_max_age_s = 0\nduplicate_window_s = 300\n"
                                      "publish_ack_ms = 250\nimport_ack_wait_ms = 5000\nnak_delay_ms = 50\ngap_wait_ms = 700\n"
                                      "close_wait_ms = 0\ncounters_interval_s = 5\n",
                                      cfg, error))
        << error;
    EXPECT_TRUE(cfg.durable);
    EXPECT_EQ(cfg.stream, "EVENTS-1");
    EXPECT_TRUE(cfg.streamMemory);
    EXPECT_EQ(cfg.streamReplicas, 3u);
    EXPECT_EQ(cfg.streamMaxBytes, 0x200000000ull) << "A stream's bound may pass 4 GiB.";
    EXPECT_EQ(cfg.streamMaxMsgs, 1000000u);
    EXPECT_EQ(cfg.streamMaxAgeS, 0u);
    EXPECT_EQ(cfg.duplicateWindowS, 300u);
    EXPECT_EQ(cfg.publishAckMs, 250u);
    EXPECT_EQ(cfg.importAckWaitMs, 5000u);
    EXPECT_EQ(cfg.nakDelayMs, 50u);
    EXPECT_EQ(cfg.gapWaitMs, 700u);
    EXPECT_EQ(cfg.closeWaitMs, 0u);
    EXPECT_EQ(cfg.countersIntervalS, 5u);

    BridgeConfig plain;
    ASSERT_TRUE(zobridge::ParseConfig("node = a\nimport = x.>\n", plain, error)) << error;
    EXPECT_FALSE(plain.durable) << "Plain mode should stay the default.";
    EXPECT_FALSE(plain.streamMemory);
    EXPECT_EQ(plain.countersIntervalS, 60u);

    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"node = a\nimport = zodvr.>\ndurable = yes\n", "\"durable = yes\" needs a \"stream\""},
        {"node = a\nimport = other.>\ndurable = yes\nstream = S\n",
         "\"import = other.>\" lies outside the stream's subjects zodvr.*.*"},
        {"node = a\nimport = zodvr.>\ndurable = yes\nstream = S\nstream_max_age_s = 60\n",
         "\"duplicate_window_s\" is above \"stream_max_age_s\""},
        {"node = a\nstream = a.b\n", "line 2: \"stream\" needs 1 to 64 letters, digits, '_' or '-', not \"a.b\""},
        {"node = a\nstream_storage = disk\n", "line 2: \"stream_storage\" needs file or memory, not \"disk\""},
        {"node = a\nstream_replicas = 6\n", "line 2: \"stream_replicas\" needs a number from 1 to 5, not \"6\""},
        {"node = a\nstream_max_bytes = -1\n",
         "line 2: \"stream_max_bytes\" needs a number from 0 to 4611686018427387904, not \"-1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BridgeConfig bad;
        EXPECT_FALSE(zobridge::ParseConfig(c.text, bad, error));
        EXPECT_EQ(error, c.error);
    }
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

TEST(BridgeConfig, MatchesSubjectsWithWildcards)
{
    struct Case {
        const char* pattern;
        const char* subject;
        bool matches;
    } cases[] = {
        {"zodvr.*.00000123", "zodvr.tuner.00000123", true}, {"zodvr.*.00000123", "zodvr.tuner.00000124", false},
        {"zodvr.>", "zodvr.tuner.00000123", true},          {"zodvr.>", "zodvr", false},
        {"zodvr.tuner.>", "zodvr.tuner.1", true},           {"zodvr.*", "zodvr.tuner.1", false},
        {"zodvr.*.*", "zodvr.tuner", false},                {"a.b", "a.bc", false},
        {"a.bc", "a.b", false},                             {">", "a", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.subject);
        EXPECT_EQ(zobridge::SubjectMatches(c.pattern, c.subject, strlen(c.subject)), c.matches);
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
