// The plugin table on its own: membership in order, the closing order, and the
// walk of a read request that finds only loaded readers whose masks match.
#include <gtest/gtest.h>

#include "base/alloc_fault.h"
#include "plugins/plugin_table.h"
#include "plugins/shutdown.h"

namespace {

// The bodies don't matter, since the tests only compare addresses. Two readers are needed to tell
// which record an entry of the list came from.
int ReadA(_ReadParmsIn*, _ReadParmsOut*) { return 0; }
int ReadB(_ReadParmsIn*, _ReadParmsOut*) { return 0; }
int WriteA(_WriteParmsIn*, _WriteParmsOut*) { return 0; }
int IOCTLA(_IOCTLParmsIn*, _IOCTLParmsOut*) { return 0; }

// The walk looks only at whether a record has a library, never into it.
wxDynamicLibrary* const kLoaded = reinterpret_cast<wxDynamicLibrary*>(&ReadA);

// A record that counts as loaded but has no entry points; each test adds those it needs. The
// closing mask goes into routeMasks[5], the one the closing order is checked with.
PLUGININFO Record(uint32_t id, uint32_t closingMask = 0)
{
    PLUGININFO p;
    p.library = kLoaded;
    p.loadParms.id = id;
    p.loadParms.routeMasks[5] = closingMask;
    return p;
}

// The ids in table order, so that a whole order can be compared at once.
std::vector<uint32_t> Ids(const CPluginTable& table)
{
    std::vector<uint32_t> ids;
    for (const PLUGININFO& p : table)
        ids.push_back(p.loadParms.id);
    return ids;
}

// The readers of a read request for key and flags; a failed walk fails the test.
CPluginTable::ReaderList Walk(CPluginTable& table, uint32_t key, uint32_t flags)
{
    CPluginTable::ReaderList readers;
    EXPECT_TRUE(table.Readers(key, flags, readers)) << "The walk should find room for its list.";
    return readers;
}

TEST(PluginTable, MembershipKeepsItsOrderAndClosingOrderIsStable)
{
    CPluginTable table;
    table.Append(Record(1, 0));
    table.Append(Record(2, 7));
    table.Insert(0, Record(3, 0));
    table.Append(Record(4, 7));
    EXPECT_EQ(Ids(table), (std::vector<uint32_t>{3, 1, 2, 4}));
    table.SortForClosing(compare_watchdogServices);
    EXPECT_EQ(Ids(table), (std::vector<uint32_t>{2, 4, 3, 1})) << "Equal masks should keep their table order.";
    EXPECT_EQ(table.Vacate(1).loadParms.id, 4u) << "Vacate should answer the record as it was.";
    EXPECT_EQ(Ids(table), (std::vector<uint32_t>{2, 0, 3, 1})) << "A vacated record should keep its place, empty.";
    table.Clear();
    EXPECT_TRUE(table.Empty());
}

// Each case but the first breaks a single condition, so a failure points at the check that went
// missing. The key is 0x0011: 0x00FF holds both of its bits, while 0x000F holds 0x01 but lacks
// 0x10, and a partial match must not count.
TEST(PluginTable, AReadRequestFindsLoadedReadersWhoseMasksMatch)
{
    struct Case {
        const char* name;
        bool loaded, supportsRead, hasRead;
        uint32_t mask1;
        bool found;
    } cases[] = {
        {"a loaded reader whose mask holds the key", true, true, true, 0x00FF, true},
        {"a record without a library", false, true, true, 0x00FF, false},
        {"a plugin that does not support read", true, false, true, 0x00FF, false},
        {"a plugin without Read", true, true, false, 0x00FF, false},
        {"a mask without every key bit", true, true, true, 0x000F, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPluginTable table;
        // This record matches in all cases. A rejected second record must therefore leave a list
        // of exactly one, not an empty one.
        PLUGININFO other = Record(1);
        other.loadParms.supportsRead = 1;
        other.Read = &ReadA;
        other.loadParms.routeMasks[1] = 0xFFFFFFFF;
        table.Append(other);
        PLUGININFO p = Record(2);
        p.library = c.loaded ? kLoaded : nullptr;
        p.loadParms.supportsRead = c.supportsRead;
        p.Read = c.hasRead ? &ReadB : nullptr;
        p.loadParms.routeMasks[1] = c.mask1;
        table.Append(p);

        const auto readers = Walk(table, 0x0011, EVENT_ROUTE_1);
        ASSERT_EQ(readers.size(), c.found ? 2u : 1u);
        EXPECT_EQ(readers[0].id, 1u);
        EXPECT_EQ(readers[0].read, &ReadA);
        if (c.found) {
            EXPECT_EQ(readers[1].id, 2u);
            EXPECT_EQ(readers[1].read, &ReadB);
        }
        // The test fills mask 1 alone, so the same key asked for with the other route flag must
        // find neither record.
        EXPECT_TRUE(Walk(table, 0x0011, EVENT_ROUTE_2).empty()) << "Only masks paired with the flags count.";
        if (c.found) {
            // Vacate also goes by position, but unlike Erase it leaves the record's slot in the
            // table, so the positions of other records don't shift.
            const PLUGININFO closed = table.Vacate(1);
            EXPECT_EQ(closed.Read, &ReadB) << "Vacate should answer the record as it was.";
            EXPECT_EQ(Walk(table, 0x0011, EVENT_ROUTE_1).size(), 1u) << "A vacated record is no reader any more.";
            EXPECT_EQ(table.Size(), 2u) << "A vacated record keeps its place.";
        }
    }
}

// A record is listed when it has a library and at least one usable way in: Write together with
// supportsWrite, or IOCTL. Write without supportsWrite doesn't count, so it neither gets a record
// listed nor shows up in the entry of one listed for its IOCTL.
TEST(PluginTable, ReceiversAreTheLoadedPluginsThatTakeDeliveriesAsTheirRecordsAreNow)
{
    struct Case {
        const char* name;
        bool loaded, supportsWrite, hasWrite, hasIOCTL;
        bool listed, writes;
    } cases[] = {
        {"a loaded plugin with Write that supports it", true, true, true, false, true, true},
        {"a loaded plugin with Write that does not support it", true, false, true, false, false, false},
        {"a loaded plugin with IOCTL only", true, false, false, true, true, false},
        {"a plugin with IOCTL but Write unsupported", true, false, true, true, true, false},
        {"a record without a library", false, true, true, true, false, false},
        {"a plugin with neither entry point", true, true, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPluginTable table;
        PLUGININFO first = Record(1);
        first.Write = &WriteA;
        first.loadParms.supportsWrite = 1;
        first.fileName = "first.so";
        table.Append(first);
        PLUGININFO p = Record(2);
        p.library = c.loaded ? kLoaded : nullptr;
        p.loadParms.supportsWrite = c.supportsWrite;
        p.Write = c.hasWrite ? &WriteA : nullptr;
        p.IOCTL = c.hasIOCTL ? &IOCTLA : nullptr;
        // A different value for each mask, 0x100, 0x101 and so on, so that a mask copied to the
        // wrong place or left out is noticed.
        for (int m = 0; m < EVENT_ROUTE_COUNT; ++m)
            p.loadParms.routeMasks[m] = 0x100u + m;
        // Inserting in front moves the first record to position 1. That is why it is expected last
        // in the list and addressed as table[1] from here on.
        table.Insert(0, p);

        const CPluginTable::ReceiverList& receivers = table.Receivers();
        ASSERT_EQ(receivers.size(), c.listed ? 2u : 1u);
        const CPluginTable::Receiver& last = receivers.back();
        EXPECT_EQ(last.id, 1u) << "Receivers should keep the table's order.";
        // Compares addresses, not text: the entry has to point into the table's record, and a copy
        // of the name would fail.
        EXPECT_EQ(last.fileName, &table[1].fileName) << "The name should be the record's own.";
        if (c.listed) {
            const CPluginTable::Receiver& r = receivers.front();
            EXPECT_EQ(r.id, 2u);
            // In the case with IOCTL but Write unsupported, the record does have a Write, yet the
            // entry must hold null for it.
            EXPECT_EQ(r.write, c.writes ? &WriteA : nullptr);
            EXPECT_EQ(r.ioctl, c.hasIOCTL ? &IOCTLA : nullptr);
            for (int m = 0; m < EVENT_ROUTE_COUNT; ++m)
                EXPECT_EQ(r.routeMasks[m], 0x100u + m) << "Mask " << m << " should be the record's.";
        }

        // Records change between drains (a mask, a plugin taken out of the walk):
        // the next drain's list follows them, in the room membership left.
        const CPluginTable::Receiver* const room = receivers.data();
        // Position 1 is the record that stays. Position 0 is vacated whether it was listed or not,
        // so each case must end with one receiver.
        table[1].loadParms.routeMasks[1] = 0x77;
        table.Vacate(0);
        const CPluginTable::ReceiverList& next = table.Receivers();
        ASSERT_EQ(next.size(), 1u) << "A vacated record should take no more deliveries.";
        EXPECT_EQ(next[0].routeMasks[1], 0x77u) << "A mask changed since the last drain should count.";
        EXPECT_EQ(next.data(), room) << "Making the list should not allocate.";
    }
}

// Three matching readers make the list grow more than once. When the second allocation fails, the
// list already holds an entry, and the walk must drop it instead of handing out a part of the
// readers.
TEST(PluginTable, AWalkWithoutRoomForItsListFindsNoneAndLeavesTheLockFree)
{
    CPluginTable table;
    for (uint32_t id : {1, 2, 3}) {
        PLUGININFO p = Record(id);
        p.loadParms.supportsRead = 1;
        p.Read = &ReadA;
        p.loadParms.routeMasks[1] = 0xFFFFFFFF;
        table.Append(p);
    }
    // The first growth and a later one of the list.
    for (unsigned long n : {1, 2}) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        CPluginTable::ReaderList readers;
        // Armed right before the walk and disarmed right after it, so that the allocation counted
        // is the walk's own and the later checks allocate normally.
        zo::CAllocFault::Arm(n, false);
        EXPECT_FALSE(table.Readers(0x0011, EVENT_ROUTE_1, readers)) << "A list without room should fail the walk.";
        zo::CAllocFault::Disarm();
        // Shows that the fault really struck, and that the walk gave up after it without trying
        // again.
        EXPECT_EQ(zo::CAllocFault::Failures(), 1u);
        EXPECT_TRUE(readers.empty()) << "A failed walk should name no reader at all.";
        // Uses the same table as the failed walk: a lock still held from there would show here,
        // and all three readers must be found again.
        EXPECT_EQ(Walk(table, 0x0011, EVENT_ROUTE_1).size(), 3u) << "The next walk should find the lock free.";
    }
}

}  // namespace
