#include "base/alloc_fault.h"

namespace zo {

std::atomic<bool> CAllocFault::s_bArmed{false};

namespace {
// Written by Arm while no event flows; the counters are shared by every thread of
// the event path, so that the nth allocation is counted wherever it happens.
unsigned long g_failAt;
bool g_bPersistent;
std::atomic<unsigned long> g_checks{0};
std::atomic<unsigned long> g_failures{0};
}  // namespace

void CAllocFault::Arm(unsigned long n, bool persistent)
{
    g_failAt = n;
    g_bPersistent = persistent;
    g_checks = 0;
    g_failures = 0;
    s_bArmed = true;
}

void CAllocFault::Disarm() { s_bArmed = false; }

unsigned long CAllocFault::Checks() { return g_checks; }

unsigned long CAllocFault::Failures() { return g_failures; }

bool CAllocFault::Hit()
{
    const unsigned long check = g_checks.fetch_add(1) + 1;
    if (check != g_failAt && !(g_bPersistent && check > g_failAt))
        return false;
    g_failures.fetch_add(1);
    return true;
}

}  // namespace zo
