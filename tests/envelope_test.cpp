// The bridge's envelope: the documented layout byte by byte, a round trip of every
// field, and the messages a reader refuses.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "envelope.h"

namespace {

using zobridge::Envelope;

std::vector<uint8_t> Encode(const Envelope& e)
{
    // EncodeEnvelope is given no buffer length, so EnvelopeSize must count exactly what it writes
    // for this node and payload.
    std::vector<uint8_t> bytes(zobridge::EnvelopeSize(e.nodeLength, e.payloadSize));
    zobridge::EncodeEnvelope(e, bytes.data());
    return bytes;
}

// A body of distinct bytes.
const uint8_t* Body()
{
    // Static, because an Envelope keeps only a pointer to its body and that pointer must outlive
    // this call.
    static uint8_t body[EVENT_BODY_SIZE];
    for (int i = 0; i < EVENT_BODY_SIZE; ++i)
        body[i] = static_cast<uint8_t>(0xA0 ^ i);
    return body;
}

// An envelope of every field set; it points into node and payload.
Envelope Sample(const std::string& node, const std::vector<uint8_t>& payload)
{
    // The envelope owns nothing: node and payload must live until it has been encoded or compared.
    // The bytes within each id differ, so a swapped byte order shows up in the layout test.
    Envelope e;
    e.kind = zobridge::kRoutedEvent;
    e.sourceId = 0x11223344;
    e.requestId = 0x55667788;
    e.flags = 0x00000402;
    e.type = 0x81000123;
    e.body = Body();
    e.node = node.data();
    e.nodeLength = node.size();
    e.payload = payload.empty() ? nullptr : payload.data();
    e.payloadSize = static_cast<uint32_t>(payload.size());
    return e;
}

TEST(Envelope, LaysOutEveryFieldLittleEndianAtItsOffset)
{
    // The temporary node and payload last until the end of this full expression, so Encode has
    // copied them before they go.
    const std::vector<uint8_t> bytes = Encode(Sample("nodeA", {1, 2, 3}));
    // 0xB4 is 180: 28 header bytes and a body of 152. With 5 node and 3 payload bytes the message
    // is 188 long.
    ASSERT_EQ(bytes.size(), 0xB4u + 5 + 3);
    // After the magic come one byte each for version, kind, node length and the reserved zero,
    // then five 32-bit words: source, request, flags, type and payload size.
    const uint8_t head[] = {'Z', 'O', 'E', 'V', 1, 0, 5, 0,
                            0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,
                            0x02, 0x04, 0x00, 0x00, 0x23, 0x01, 0x00, 0x81,
                            0x03, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(bytes.data(), head, sizeof head), 0) << "The header words should sit at their documented offsets.";
    EXPECT_EQ(bytes[0x1C], 0xA0);
    // The last body byte, at 0xB3; the node follows directly at 0xB4 and the payload at 0xB4 + 5 =
    // 0xB9.
    EXPECT_EQ(bytes[0x1C + 151], 0xA0 ^ 151);
    EXPECT_EQ(std::string(bytes.begin() + 0xB4, bytes.begin() + 0xB9), "nodeA");
    EXPECT_EQ(bytes[0xB9], 1);
    EXPECT_EQ(bytes[0xBB], 3);
}

TEST(Envelope, CarriesEveryFieldThroughARoundTrip)
{
    // The 64-character node is the longest accepted, as the refusal test turns down 65.
    struct Case {
        const char* what;
        std::string node;
        std::vector<uint8_t> payload;
        zobridge::EnvelopeKind kind;
    } cases[] = {
        {"no payload", "a", {}, zobridge::kRoutedEvent},
        {"188 bytes", "tuner-1", std::vector<uint8_t>(188, 0x5A), zobridge::kRoutedEvent},
        {"4 KiB broadcast", std::string(64, 'n'), std::vector<uint8_t>(4096, 0xC3), zobridge::kBroadcast},
        {"control event", "panel", {0x01, 0x02}, zobridge::kControl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Envelope e = Sample(c.node, c.payload);
        // Sample always sets kRoutedEvent, so the case's own kind has to replace it before
        // encoding.
        e.kind = c.kind;
        const std::vector<uint8_t> bytes = Encode(e);
        Envelope d;
        const char* why = "";
        ASSERT_TRUE(zobridge::DecodeEnvelope(bytes.data(), bytes.size(), d, &why)) << why;
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.sourceId, e.sourceId);
        EXPECT_EQ(d.requestId, e.requestId);
        EXPECT_EQ(d.flags, e.flags);
        EXPECT_EQ(d.type, e.type);
        EXPECT_EQ(memcmp(d.body, Body(), EVENT_BODY_SIZE), 0);
        EXPECT_EQ(std::string(d.node, d.nodeLength), c.node);
        // Asserted rather than expected, since the memcmp below reads as many bytes as the case's
        // payload has.
        ASSERT_EQ(d.payloadSize, c.payload.size());
        EXPECT_EQ(d.payload == nullptr, c.payload.empty());
        if (!c.payload.empty()) {
            EXPECT_EQ(memcmp(d.payload, c.payload.data(), c.payload.size()), 0);
        }
    }
}

TEST(Envelope, RefusesWhatIsNoEnvelopeOfThisVersion)
{
    // 180 bytes plus 4 of node and 4 of payload make 188. Each case departs from this valid
    // message in one byte or in its length, so the refusal has a single cause.
    const std::vector<uint8_t> good = Encode(Sample("node", {9, 8, 7, 6}));
    struct Case {
        const char* what;
        size_t at;  // the byte changed, or SIZE_MAX for none
        uint8_t value;
        // For "header cut", -188 + 0xB3 leaves 179 bytes, one short of the fixed part. For the
        // oversized payload, 0x80 goes into the top byte of the size at 0x18, turning 4 into
        // 0x80000004.
        long resize;  // bytes added (or taken when negative) at the end
        const char* why;
    } cases[] = {
        {"empty", SIZE_MAX, 0, -static_cast<long>(good.size()), "shorter than an envelope"},
        {"header cut", SIZE_MAX, 0, -static_cast<long>(good.size()) + 0xB3, "shorter than an envelope"},
        {"other magic", 3, 'X', 0, "not an envelope"},
        {"version 2", 4, 2, 0, "an envelope of another version"},
        {"version 0", 4, 0, 0, "an envelope of another version"},
        {"kind 3", 5, 3, 0, "an envelope of an unknown kind"},
        {"no node", 6, 0, 0, "an envelope whose lengths do not add up"},
        {"node of 65 bytes", 6, 65, 0, "an envelope whose lengths do not add up"},
        {"node longer than the message", 6, 200, 0, "an envelope whose lengths do not add up"},
        {"reserved byte set", 7, 1, 0, "an envelope whose lengths do not add up"},
        {"payload cut", SIZE_MAX, 0, -1, "an envelope whose lengths do not add up"},
        {"bytes behind the payload", SIZE_MAX, 0, 1, "an envelope whose lengths do not add up"},
        {"payload size beyond the message", 0x1B, 0x80, 0, "an envelope whose lengths do not add up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = good;
        if (c.at != SIZE_MAX)
            bytes[c.at] = c.value;
        // The sum is done in long because resize can be negative. The largest cut equals the
        // message's size, so the result never drops below zero.
        bytes.resize(static_cast<size_t>(static_cast<long>(bytes.size()) + c.resize));
        Envelope d;
        const char* why = "";
        EXPECT_FALSE(zobridge::DecodeEnvelope(bytes.data(), bytes.size(), d, &why));
        // Compares the text, not the pointers, so each case also proves which check refused the
        // message.
        EXPECT_STREQ(why, c.why);
    }
}

}  // namespace
