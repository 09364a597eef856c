// Which plugin gets an event, through which entry point: the routing rules, the
// masks and the two match keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/core_fixture.h"
#include "support/probe.h"
#include "support/test_support.h"
#include "zodvr/plugin.h"

namespace {

// Each case builds a fresh core, installs one probe plugin per receiver and queues a single event
// from plugin 5. After one ProcessEvents, each probe's own log is turned into text and compared
// with the call expected for it. The first table fixes which routing rule wins, the second how the
// event type is tested against a mask. The last test calls the key and route-bit functions
// directly, so a wrong key can be told from a wrong rule. An event comes from a receiver itself
// when that receiver's id is kSender.
const uint32_t kSender = 5;

struct Receiver {
    uint32_t id;
    int mask;        // index of the one non-zero mask, -1 for all masks 0
    // Has no effect when mask is -1, because no mask entry is then written to the probe's
    // configuration.
    uint32_t value;  // that mask's value
    bool supportsWrite;
    const char* expected;  // "Write", "IOCTL 2", "IOCTL 3" or "" for nothing
};

struct Case {
    const char* name;
    uint32_t flags;
    uint32_t type;
    std::vector<Receiver> receivers;
};

// What the plugin was called with, in the form of Receiver::expected.
std::string CallOf(const std::string& so)
{
    // Calls are joined with a comma, so a plugin reached twice yields text such as "Write, IOCTL
    // 2" and fails the comparison instead of passing on its first call. Log entries for other
    // functions are skipped, since they say nothing about routing.
    std::string calls;
    for (const auto& c : zotest::ReadProbeLog(so)) {
        if (c.entry == "Write")
            calls += (calls.empty() ? "" : ", ") + std::string("Write");
        else if (c.entry == "IOCTL")
            calls += (calls.empty() ? "" : ", ") + ("IOCTL " + std::to_string(c.In<_IOCTLParmsIn>().code));
    }
    return calls;
}

// Plays one case from setup to check. The checks do not abort, so one wrong receiver still lets
// the others be reported.
void Deliver(const Case& c)
{
    SCOPED_TRACE(c.name);
    // A new core and directory for each case keep plugins, queued events and probe logs of an
    // earlier case out of this one.
    zotest::TestCore t;
    std::vector<std::string> libraries;
    for (size_t i = 0; i < c.receivers.size(); ++i) {
        const Receiver& r = c.receivers[i];
        zotest::ProbeConfig config = {{"id", std::to_string(r.id)}, {"supportsWrite", r.supportsWrite ? "1" : "0"}};
        if (r.mask >= 0)
            config.push_back({"mask" + std::to_string(r.mask), std::to_string(r.value)});
        // The index in the file name gives each receiver its own library and log, as in p0.so and
        // p1.so. The path is kept because the log is looked up by it after delivery.
        libraries.push_back(zotest::InstallProbe(t.dir.path(), "p" + std::to_string(i) + ".so", config));
        t.AddPlugin(libraries.back());
    }
    t.Queue(zotest::MakeEvent(kSender, c.flags, c.type), "x");
    // The logs are read right after this returns, with no waiting, so delivery has to be complete
    // by then.
    t.core.ProcessEvents();
    for (size_t i = 0; i < c.receivers.size(); ++i)
        EXPECT_EQ(CallOf(libraries[i]), c.receivers[i].expected) << "Plugin " << c.receivers[i].id << " got the wrong call.";
}

TEST(Routing, RulesInOrder)
{
    // T has a zero high byte, so its dispatch key is T itself and the key shift plays no part in
    // this table. A mask of 0x30 fails against 0x70 because bit 0x40 is left uncovered.
    const uint32_t B = EVENT_BROADCAST, C = EVENT_CONTROL, R = EVENT_ROUTE_1, T = 0x00000070;
    // Many cases satisfy several rules at once to pin their order. With B | C | R, a matching
    // writable plugin 6 gets IOCTL 2, not IOCTL 3 or Write; with C | R, the matching writable
    // sender gets IOCTL 3, not Write.
    const Case cases[] = {
        // Rule 1: a broadcast reaches every plugin but the sender, whatever its masks.
        {"broadcast to another plugin, matching, writable", B | R, T, {{6, 1, T, true, "IOCTL 2"}}},
        {"broadcast to another plugin without masks or Write", B, T, {{6, -1, 0, false, "IOCTL 2"}}},
        {"broadcast with control to another plugin", B | C | R, T, {{6, 1, T, true, "IOCTL 2"}}},
        // The sender of a broadcast falls through to the later rules.
        {"broadcast with control back to the sender", B | C, T, {{kSender, -1, 0, false, "IOCTL 3"}}},
        {"broadcast back to a matching writable sender", B | R, T, {{kSender, 1, T, true, "Write"}}},
        {"broadcast back to a matching sender without Write", B | R, T, {{kSender, 1, T, false, ""}}},
        {"broadcast back to a sender that does not match", B | R, T, {{kSender, 1, 0x10, true, ""}}},
        {"broadcast without route bit back to the sender", B, T, {{kSender, 1, T, true, ""}}},
        // Rule 2: a control event reaches everybody, the sender included.
        {"control to another plugin without masks", C, T, {{6, -1, 0, false, "IOCTL 3"}}},
        {"control to the sender", C | R, T, {{kSender, 1, T, true, "IOCTL 3"}}},
        // Rules 3 and 4: masks and the Write flag.
        {"matching and writable", R, T, {{6, 1, T, true, "Write"}}},
        {"matching but without Write", R, T, {{6, 1, T, false, ""}}},
        {"not matching", R, T, {{6, 1, 0x30, true, ""}}},
        {"matching the sender itself", R, T, {{kSender, 1, T, true, "Write"}}},
        // All plugins at once.
        {"broadcast from plugin 5 with a route bit",
         B | R,
         T,
         {{kSender, 1, T, true, "Write"}, {6, -1, 0, false, "IOCTL 2"}, {7, 1, T, true, "IOCTL 2"}}},
        {"broadcast with control from plugin 5",
         B | C,
         T,
         {{kSender, -1, 0, false, "IOCTL 3"}, {6, -1, 0, false, "IOCTL 2"}, {7, 1, T, true, "IOCTL 2"}}},
        {"control from plugin 5", C, T, {{kSender, -1, 0, false, "IOCTL 3"}, {6, 1, T, true, "IOCTL 3"}}},
        {"a halt word from a plugin routes nowhere", EVENT_HALT, 0, {{6, 1, 0xFFFFFFFF, true, ""}, {kSender, 0, 0, true, ""}}},
    };
    for (const auto& c : cases)
        Deliver(c);
}

TEST(Routing, MasksHoldEveryBitOfTheKey)
{
    // A mask matches when the key has no bit outside it: key 0x13 against mask 0x12 leaves 0x01,
    // so nothing is called, while key 0 leaves nothing against any mask. Type 0x01000010 becomes
    // key 0x02000010, which is why a mask equal to the type itself fails. The broadcast case uses
    // the sender as receiver, since another plugin would get IOCTL 2 before masks count.
    const Case cases[] = {
        {"a mask with extra bits matches", EVENT_ROUTE_2, 0x12, {{6, 2, 0xFFFFFFFF, true, "Write"}}},
        {"a mask missing one key bit does not", EVENT_ROUTE_2, 0x13, {{6, 2, 0x12, true, ""}}},
        {"a matching mask paired with another route bit does not", EVENT_ROUTE_1, 0x12, {{6, 2, 0x12, true, ""}}},
        {"one of several route bits is enough", EVENT_ROUTE_0 | EVENT_ROUTE_7, 0x12, {{6, 7, 0x12, true, "Write"}}},
        {"each route bit pairs with its own mask", EVENT_ROUTE_6, 0x12, {{6, 6, 0x12, true, "Write"}}},
        {"route bit 8 is 0x0400", EVENT_ROUTE_8, 0x12, {{6, 8, 0x12, true, "Write"}}},
        {"0x0100 is not a route bit for mask 8", EVENT_BROADCAST, 0x12, {{kSender, 8, 0x12, true, ""}}},
        {"0x0200 is not a route bit for mask 8", 0x0200 | EVENT_ROUTE_3, 0x12, {{6, 8, 0x12, true, ""}}},
        {"type 0 matches a zero mask", EVENT_ROUTE_4, 0, {{6, -1, 0, true, "Write"}}},
        {"type 0 matches any mask", EVENT_ROUTE_4, 0, {{6, 4, 0x12345678, true, "Write"}}},
        {"type 0 still needs a route bit", 0x8000, 0, {{6, -1, 0, true, ""}}},
        {"type 0 still needs Write", EVENT_ROUTE_4, 0, {{6, -1, 0, false, ""}}},
        // The dispatch key moves the high byte up one bit.
        {"0x01000010 matches its dispatch key", EVENT_ROUTE_1, 0x01000010, {{6, 1, 0x02000010, true, "Write"}}},
        {"0x01000010 does not match its read key", EVENT_ROUTE_1, 0x01000010, {{6, 1, 0x00800010, true, ""}}},
        {"0x01000010 does not match itself", EVENT_ROUTE_1, 0x01000010, {{6, 1, 0x01000010, true, ""}}},
        {"0x80000001 loses its top bit", EVENT_ROUTE_1, 0x80000001, {{6, 1, 0x00000001, true, "Write"}}},
        {"a high byte of 0 is its own key", EVENT_ROUTE_1, 0x00ABCDEF, {{6, 1, 0x00ABCDEF, true, "Write"}}},
        {"0xFF000000 needs bits 25 to 31", EVENT_ROUTE_1, 0xFF000000, {{6, 1, 0xFE000000, true, "Write"}}},
        {"0xFF000000 does not match its read key", EVENT_ROUTE_1, 0xFF000000, {{6, 1, 0x7F800000, true, ""}}},
    };
    for (const auto& c : cases)
        Deliver(c);
}

TEST(Routing, MatchKeys)
{
    const struct {
        // The two keys differ only when the high byte is not zero. For 0x80000001 the upward move
        // drops the top bit, leaving 0x00000001, while the downward move gives 0x40000001.
        uint32_t type, dispatchKey, readKey;
    } cases[] = {
        {0x01000010, 0x02000010, 0x00800010},
        {0x80000001, 0x00000001, 0x40000001},
        {0x00ABCDEF, 0x00ABCDEF, 0x00ABCDEF},
        {0x00000000, 0x00000000, 0x00000000},
        {0xFF000000, 0xFE000000, 0x7F800000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(EventDispatchKey(c.type), c.dispatchKey) << "The dispatch key moves the high byte up one bit.";
        EXPECT_EQ(EventReadKey(c.type), c.readKey) << "The read key moves the high byte down one bit.";
    }
    // The values are written out because the last one breaks the doubling: mask 8 pairs with
    // 0x400, where shifting 1 by the mask index would give 0x100. If EVENT_ROUTE_COUNT grew, the
    // added elements would be zero and the comparison would fail until their bits were listed,
    // unless the function also returned 0.
    const uint32_t bits[EVENT_ROUTE_COUNT] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x400};
    for (int m = 0; m < EVENT_ROUTE_COUNT; ++m)
        EXPECT_EQ(EventRouteBit(m), bits[m]) << "Mask " << m << " pairs with the wrong route bit.";
}

}  // namespace
