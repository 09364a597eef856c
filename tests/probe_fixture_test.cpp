// The probe plugin fixture: copies configured apart, loaded side by side.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_support.h"
#include "zodvr/plugin.h"

namespace {

// Answers any event with result 0, so a loaded copy has a working function to call back.
static int Callback(_EventParmsIn*, _EventParmsOut* out)
{
    out->result = 0;
    return 0;
}

TEST(ProbeFixture, TwoCopiesKeepTheirOwnIdentityAndRecordTheirCalls)
{
    zotest::TempDir dir;
    const std::string a = zotest::InstallProbe(dir.path(), "a.so", {{"id", "17"}, {"mask2", "0x02000010"}, {"supportsWrite", "1"}});
    const std::string b = zotest::InstallProbe(dir.path(), "b.so", {{"id", "0x60000"}, {"wantsWorker", "1"}, {"loadError", "7"}});
    // Both copies export the same names. RTLD_LOCAL keeps one copy's symbols from resolving
    // references in the other, and dlsym on a handle then picks that copy's own functions.
    void* ha = dlopen(a.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* hb = dlopen(b.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(ha && hb) << dlerror();
    ASSERT_NE(ha, hb) << "two copies must be two libraries";

    auto loadA = (PI_Load)dlsym(ha, "Load");
    auto loadB = (PI_Load)dlsym(hb, "Load");
    ASSERT_TRUE(loadA && loadB);
    // Version 3 is a marker the test looks for again in the log of copy a, to show that the record
    // passed in is the one logged.
    _LoadParmsIn in = {sizeof in, 3, &dir, &Callback};
    _LoadParmsOut outA = {}, outB = {};
    outA.size = outB.size = sizeof outA;
    outA.version = outB.version = 1;
    EXPECT_EQ(loadA(&in, &outA), 0);
    // The configured loadError arrives in outB.error, while the return value stays 0.
    EXPECT_EQ(loadB(&in, &outB), 0);
    EXPECT_EQ(outA.id, 17u);
    EXPECT_EQ(outA.routeMasks[2], 0x02000010u);
    EXPECT_EQ(outA.supportsWrite, 1);
    EXPECT_EQ(outB.id, 0x60000u);
    EXPECT_EQ(outB.wantsWorker, 1);
    EXPECT_EQ(outB.error, 7u);

    auto writeA = (PI_Write)dlsym(ha, "Write");
    char payload[] = "abc";
    _WriteParmsIn w = {};
    w.size = sizeof w;
    w.version = 1;
    // The size leaves out the terminating zero, so the logged payload is compared as exactly three
    // bytes.
    w.payloadSize = 3;
    w.payload = payload;
    w.sourceId = 5;
    _WriteParmsOut wo = {};
    wo.size = sizeof wo;
    wo.version = 1;
    writeA(&w, &wo);

    // The log is read while both libraries are still loaded, so records must be readable before
    // dlclose.
    const auto callsA = zotest::ReadProbeLog(a);
    ASSERT_EQ(callsA.size(), 2u);
    EXPECT_EQ(callsA[0].entry, "Load");
    EXPECT_EQ(callsA[0].In<_LoadParmsIn>().version, 3u);
    EXPECT_EQ(callsA[0].in.size(), sizeof(_LoadParmsIn));
    EXPECT_EQ(callsA[1].entry, "Write");
    EXPECT_EQ(callsA[1].In<_WriteParmsIn>().sourceId, 5u);
    EXPECT_EQ(std::string(callsA[1].payload.begin(), callsA[1].payload.end()), "abc");
    const auto callsB = zotest::ReadProbeLog(b);
    ASSERT_EQ(callsB.size(), 1u) << "each copy records only its own calls";
    dlclose(ha);
    dlclose(hb);
}

// A test polls the log while a plugin thread appends to it: a read may end anywhere
// inside the line being written, and that call is not recorded yet.
TEST(ProbeFixture, ALineStillBeingWrittenIsNotACallYet)
{
    zotest::TempDir dir;
    const std::string so = zotest::InstallProbe(dir.path(), "p.so");
    const std::string first = "Load tid=7 in=0100 out=02\n";
    const std::string second = "Write tid=8 in=0304 out=05 payload=616263\n";
    // The tail reads on from where its last look ended, as it does while the log grows.
    zotest::ProbeLogTail tail(so);
    for (size_t cut = 0; cut < second.size(); ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        zotest::WriteFile(so + ".log", first + second.substr(0, cut));
        std::vector<zotest::ProbeCall> calls;
        ASSERT_NO_THROW(calls = zotest::ReadProbeLog(so));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].entry, "Load");
        EXPECT_EQ(tail.Count("Load"), 1u);
        EXPECT_EQ(tail.Count("Write"), 0u);
    }
    zotest::WriteFile(so + ".log", first + second);
    EXPECT_EQ(tail.Count("Write"), 1u);
    EXPECT_EQ(tail.Count("Load"), 1u);
    const auto calls = zotest::ReadProbeLog(so);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].tid, 8u);
    EXPECT_EQ(calls[1].in, (std::vector<uint8_t>{3, 4}));
    EXPECT_EQ(std::string(calls[1].payload.begin(), calls[1].payload.end()), "abc");
}

}  // namespace
