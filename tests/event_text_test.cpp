// One event as a line of text, as the monitor and the examine tool show it: the
// flags by name, and the payload's first bytes as text or in hexadecimal.
#include <gtest/gtest.h>

#include <string>

#include "tools/event_text.h"

namespace {

// The expected texts fix the spelling: names are joined by a bar from the lowest bit up, whatever
// order the flags were combined in, and the bits without a name follow as one hexadecimal number,
// so 0x80000000 and 0x2000 come out together as 0x80002000.
TEST(EventText, FlagsAreNamedAndBitsWithoutANameShownInHex)
{
    const struct {
        uint32_t flags;
        const char* text;
    } cases[] = {
        {0, "0"},
        {EVENT_ROUTE_0, "ROUTE_0"},
        {EVENT_ROUTE_6 | EVENT_BROADCAST, "ROUTE_6|BROADCAST"},
        {EVENT_ROUTE_8 | EVENT_ROUTE_7, "ROUTE_7|ROUTE_8"},
        {EVENT_RELEASE, "RELEASE"},
        {EVENT_CONTROL | EVENT_HALT, "CONTROL|HALT"},
        {EVENT_ROUTE_1 | 0x80000000u | 0x2000u, "ROUTE_1|0x80002000"},
        {0x00010000u, "0x10000"},
    };
    for (const auto& c : cases) {
        char text[160];
        zo_flags_text(c.flags, text, sizeof text);
        EXPECT_EQ(std::string(text), c.text) << std::hex << c.flags;
    }
}

TEST(EventText, APayloadShowsAsTextWhenItReadsAsTextAndInHexOtherwise)
{
    // A payload with a zero byte is built with its length given, since a plain literal would end
    // at the first zero.
    const struct {
        std::string payload;
        const char* text;
    } cases[] = {
        {"", ""},
        {"hello", "\"hello\""},
        {std::string("hello\0", 6), "\"hello\""},                       // its terminating zero
        {"a\tb\r\nq\"\\", "\"a\\tb\\r\\nq\\\"\\\\\""},                   // escaped
        {std::string("a\0b", 3), "hex 61 00 62"},                       // a zero inside is no text
        {"\x01\xff", "hex 01 ff"},
        {std::string(40, 'x'), "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"..."},  // cut at 32 bytes
        {std::string(33, '\x80'), "hex 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 "
                                  "80 80 80 80 80 80..."},
    };
    for (const auto& c : cases) {
        // In hexadecimal a payload byte takes three characters, two digits and a space; the 16
        // more hold the leading word, the dots of a cut payload and the terminating zero.
        char text[ZO_EVENT_TEXT_HEAD * 3 + 16];
        // The empty case passes a null pointer with size 0, so it also covers an event that has no
        // payload at all.
        zo_payload_text(c.payload.empty() ? nullptr : c.payload.data(), static_cast<uint32_t>(c.payload.size()), text,
                        sizeof text);
        EXPECT_EQ(std::string(text), c.text) << c.payload;
    }
}

TEST(EventText, ALineNamesSenderFlagsTypeAndSizeOrDashesWhereTheyAreUnknown)
{
    char line[ZO_EVENT_TEXT_LINE];
    zo_event_text(1, CORE_ID, EVENT_ROUTE_6, EVENT_TYPE_LOG, 2, "ok", line, sizeof line);
    EXPECT_EQ(std::string(line), "source=0x80000000 flags=ROUTE_6 type=0x01000002 size=2 \"ok\"");
    // With size 0 the line ends after the size, without a trailing space or empty quotes.
    zo_event_text(0, 0, EVENT_BROADCAST, 0, 0, nullptr, line, sizeof line);
    EXPECT_EQ(std::string(line), "source=- flags=BROADCAST type=- size=0");
}

}  // namespace
