// The plugin table on its own: membership in order, the closing order, and the
// walk of a read request that finds only loaded readers whose masks match.
#include <gtest/gtest.h>

#include "base/alloc_fault.h"
#include "plugins/plugin_table.h"
#include "plugins/shutdown.h"

namespace {

int ReadA(_ReadParmsIn*, _ReadParmsOut*) { return 0; }
int ReadB(_ReadParmsIn*, _ReadParmsOut*) { return 0; }

// The walk looks only at whether a record has a library, never into it.
wxDynamicLibrary* const kLoaded = reinterpret_cast<wxDynamicLibrary*>(&ReadA);

PLUGININFO Record(uint32_t id, uint32_t closingMask = 0)
{
    PLUGININFO p;
    p.library = kLoaded;
    p.loadParms.id = id;
    p.loadParms.routeMasks[5] = closingMask;
    return p;
}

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
    table.Erase(1);
    EXPECT_EQ(Ids(table), (std::vector<uint32_t>{2, 3, 1}));
    table.Clear();
    EXPECT_TRUE(table.Empty());
}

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
        EXPECT_TRUE(Walk(table, 0x0011, EVENT_ROUTE_2).empty()) << "Only masks paired with the flags count.";
        if (c.found) {
            const PLUGININFO closed = table.Vacate(1);
            EXPECT_EQ(closed.Read, &ReadB) << "Vacate should answer the record as it was.";
            EXPECT_EQ(Walk(table, 0x0011, EVENT_ROUTE_1).size(), 1u) << "A vacated record is no reader any more.";
            EXPECT_EQ(table.Size(), 2u) << "A vacated record keeps its place.";
        }
    }
}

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
        zo::CAllocFault::Arm(n, false);
        EXPECT_FALSE(table.Readers(0x0011, EVENT_ROUTE_1, readers)) << "A list without room should fail the walk.";
        zo::CAllocFault::Disarm();
        EXPECT_EQ(zo::CAllocFault::Failures(), 1u);
        EXPECT_TRUE(readers.empty()) << "A failed walk should name no reader at all.";
        EXPECT_EQ(Walk(table, 0x0011, EVENT_ROUTE_1).size(), 3u) << "The next walk should find the lock free.";
    }
}

}  // namespace
