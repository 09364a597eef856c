// XML documents and log lines the core sends to the plugins.
#include <gtest/gtest.h>

#include <tinyxml.h>

#include <string>
#include <vector>

#include "support/core_fixture.h"
#include "support/probe.h"
#include "support/test_support.h"
#include "zodvr/plugin.h"

namespace {

using zotest::ProbeCall;

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The memory alarm document, as the core builds it.
void AlarmDocument(TiXmlDocument& doc)
{
    // LinkEndChild hands each heap node to its parent, so nothing is deleted here; the whole tree
    // goes with the caller's document. Children print in the order they are linked, so the
    // declaration has to come before the root.
    doc.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto* root = new TiXmlElement("zoDVR");
    root->SetAttribute("Delta", 0);
    doc.LinkEndChild(root);
    auto* memory = new TiXmlElement("Memory");
    // The cast picks TinyXML's int overload and makes the top bit a sign: 0x80000000 prints as
    // -2147483648, the ID in kAlarmText. Attributes print in the order they are set, so ID stays
    // before Throttling.
    memory->SetAttribute("ID", (int)CORE_ID);
    memory->SetAttribute("Throttling", 1);
    root->LinkEndChild(memory);
}

// Must stay an array, since the size check below uses sizeof, which counts the terminating zero;
// on a pointer it would give the pointer's size. There is no line break or indent between
// elements, and a change in AlarmDocument has to be repeated here.
const char kAlarmText[] = "<?xml ?><zoDVR Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" /></zoDVR>";

// A Write record of a core event: the core's id, no request, an all-zero body.
void ExpectCoreWrite(const ProbeCall& call, uint32_t flags, uint32_t type)
{
    const auto in = call.In<_WriteParmsIn>();
    EXPECT_EQ(in.sourceId, CORE_ID) << "Core messages come from the core's id.";
    EXPECT_EQ(in.requestId, 0u);
    EXPECT_EQ(in.flags, flags);
    EXPECT_EQ(in.type, type);
    EXPECT_EQ(std::vector<uint8_t>(in.body, in.body + EVENT_BODY_SIZE), std::vector<uint8_t>(EVENT_BODY_SIZE, 0))
        << "A core message has an all-zero body.";
}

TEST(CoreMessages, BroadcastReachesEveryPluginThroughIOCTL)
{
    zotest::TestCore t;
    const std::string bare = zotest::InstallProbe(t.dir.path(), "bare.so", {{"id", "1"}});
    const std::string writer = zotest::InstallProbe(t.dir.path(), "writer.so", {{"id", "2"}, {"mask2", "0xFFFFFFFF"}, {"supportsWrite", "1"}});
    t.AddPlugin(bare);
    t.AddPlugin(writer);

    TiXmlDocument doc;
    AlarmDocument(doc);
    t.core.BroadcastXML(doc, EVENT_BROADCAST);
    // No dispatch thread runs in this test, so the drain happens on this thread and both logs can
    // be read as soon as it returns.
    t.core.ProcessEvents();

    for (const std::string& so : {bare, writer}) {
        SCOPED_TRACE(so);
        EXPECT_TRUE(zotest::ProbeCalls(so, "Write").empty()) << "A broadcast never goes through Write.";
        const auto calls = zotest::ProbeCalls(so, "IOCTL");
        ASSERT_EQ(calls.size(), 1u) << "Every plugin, whatever its masks, should get the broadcast once.";
        const auto in = calls[0].In<_IOCTLParmsIn>();
        EXPECT_EQ(in.code, (uint32_t)IOCTL_EVENT_BROADCAST);
        EXPECT_EQ(in.payloadSize, sizeof kAlarmText - 1) << "The payload is the text without a terminating zero.";
        EXPECT_EQ(Text(calls[0].payload), kAlarmText) << "The document travels in compact form.";
    }
}

TEST(CoreMessages, AlarmReachesOnlyMatchingWriters)
{
    zotest::TestCore t;
    // Overlap in one bit is not enough for a match: 0x01000010 & 0x02000010 is 0x10, yet type.so
    // gets nothing. silent.so has the mask of exact.so and differs only in supportsWrite.
    const struct {
        const char* name;
        const char* mask2;
        const char* supportsWrite;
        bool receives;
    } plugins[] = {
        {"exact.so", "0x02000010", "1", true},
        {"wide.so", "0xFFFFFFFF", "1", true},
        {"type.so", "0x01000010", "1", false},  // the type itself is not the key
        {"silent.so", "0x02000010", "0", false},
    };
    std::vector<std::string> paths;
    for (const auto& p : plugins) {
        paths.push_back(zotest::InstallProbe(t.dir.path(), p.name, {{"id", std::to_string(paths.size() + 1)}, {"mask2", p.mask2}, {"supportsWrite", p.supportsWrite}}));
        t.AddPlugin(paths.back());
    }
    TiXmlDocument doc;
    AlarmDocument(doc);
    t.core.BroadcastXML(doc, EVENT_ROUTE_2);
    t.core.ProcessEvents();
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(plugins[i].name);
        EXPECT_TRUE(zotest::ProbeCalls(paths[i], "IOCTL").empty());
        const auto writes = zotest::ProbeCalls(paths[i], "Write");
        ASSERT_EQ(writes.size(), plugins[i].receives ? 1u : 0u);
        if (!writes.empty()) {
            ExpectCoreWrite(writes[0], EVENT_ROUTE_2, EVENT_TYPE_XML);
            EXPECT_EQ(Text(writes[0].payload), kAlarmText);
        }
    }
}

TEST(CoreMessages, LogTextReachesOnlyMatchingWriters)
{
    zotest::TestCore t;
    // all.so and other.so carry the same full mask under different keys, so a match in one route's
    // mask must not count for another.
    const struct {
        const char* name;
        const char* maskKey;
        const char* mask;
        const char* supportsWrite;
        bool receives;
    } plugins[] = {
        {"log.so", "mask6", "0x02000002", "1", true},
        {"all.so", "mask6", "0xFFFFFFFF", "1", true},
        {"type.so", "mask6", "0x01000002", "1", false},
        {"other.so", "mask2", "0xFFFFFFFF", "1", false},
        {"silent.so", "mask6", "0x02000002", "0", false},
    };
    std::vector<std::string> paths;
    for (const auto& p : plugins) {
        paths.push_back(zotest::InstallProbe(t.dir.path(), p.name, {{"id", std::to_string(paths.size() + 1)}, {p.maskKey, p.mask}, {"supportsWrite", p.supportsWrite}}));
        t.AddPlugin(paths.back());
    }
    // The second text has 7 characters and 11 bytes in UTF-8, so a size taken from the character
    // count would show. FromUTF8 keeps the conversion independent of the locale, and the literal
    // is split before "e" because e is a hex digit and would be read into the \x9f escape.
    const struct {
        wxString text;
        std::string bytes;
    } lines[] = {
        {"available system memory ok, not throttling video", "available system memory ok, not throttling video"},
        {wxString::FromUTF8("Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac"), "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac"},
        {"", ""},
    };
    // All three lines are queued before the one drain, so the index comparison further down also
    // checks that they arrive in the order logged.
    for (const auto& line : lines)
        EXPECT_EQ(t.core.Log(line.text), 0);
    t.core.ProcessEvents();

    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(plugins[i].name);
        EXPECT_TRUE(zotest::ProbeCalls(paths[i], "IOCTL").empty());
        const auto writes = zotest::ProbeCalls(paths[i], "Write");
        ASSERT_EQ(writes.size(), plugins[i].receives ? 3u : 0u) << "Log text goes only to plugins whose mask 6 holds its key.";
        for (size_t n = 0; n < writes.size(); ++n) {
            ExpectCoreWrite(writes[n], EVENT_ROUTE_6, EVENT_TYPE_LOG);
            EXPECT_EQ(writes[n].In<_WriteParmsIn>().payloadSize, lines[n].bytes.size());
            EXPECT_EQ(Text(writes[n].payload), lines[n].bytes) << "Log text travels as UTF-8 without a terminating zero.";
        }
        // An empty payload and a missing one both read as no bytes above, so the difference has to
        // be checked separately. Plugins that should receive nothing have no third record to
        // index.
        if (writes.size() == 3) {
            EXPECT_FALSE(writes[2].hasPayload) << "An empty line is sent without payload.";
            EXPECT_EQ(writes[2].In<_WriteParmsIn>().payload, nullptr);
        }
    }
}

}  // namespace
