// The fatal-signal handler's own code calls nothing but functions POSIX lists as
// async-signal-safe: every symbol its object file takes from elsewhere is on the
// list, or is data of the core.
// test-labels: unit
#include <stdio.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

std::set<std::string> UndefinedSymbols(const std::string& object)
{
    std::set<std::string> symbols;
    FILE* const nm = popen(("nm -u '" + object + "'").c_str(), "r");
    if (!nm)
        return symbols;
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        std::string text = line;
        const size_t u = text.find(" U ");
        if (u == std::string::npos)
            continue;
        text = text.substr(u + 3);
        text.erase(text.find_last_not_of("\r\n") + 1);
        // Versioned names, "write@GLIBC_2.2.5", count by their name.
        symbols.insert(text.substr(0, text.find('@')));
    }
    pclose(nm);
    return symbols;
}

TEST(CrashHandler, CallsOnlyAsyncSignalSafeFunctions)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "A sanitizer build's object file calls into the sanitizer's runtime at every access.";
#endif
    const std::set<std::string> allowed = {
        // POSIX's list (memcpy and memset since POSIX.1-2016), and errno.
        "write", "read", "mkdir", "open", "open64", "close", "fsync", "rename", "unlink", "clock_gettime", "getpid",
        "pause", "sigaction", "sigemptyset", "raise", "memcpy", "memset", "__errno_location",
        // The compiler's own: a stack check that fails only on a smashed stack, the
        // position-independent code's table.
        "__stack_chk_fail", "__stack_chk_fail_local", "_GLOBAL_OFFSET_TABLE_",
        // The 32-bit build's 64-bit division, plain arithmetic in libgcc.
        "__divdi3", "__moddi3", "__udivdi3", "__umoddi3", "__divmoddi4", "__udivmoddi4",
        // Data of the core: the thread's note and the table of libraries.
        "_ZN2zo12g_threadNoteE", "_ZN2zo5crash11g_librariesE", "_ZN2zo5crash14g_libraryCountE"};
    const std::set<std::string> symbols = UndefinedSymbols(ZO_CRASH_HANDLER_OBJECT);
    ASSERT_FALSE(symbols.empty()) << "nm must list what " << ZO_CRASH_HANDLER_OBJECT << " takes from elsewhere.";
    for (const std::string& s : symbols) {
        EXPECT_TRUE(allowed.count(s)) << "The crash handler must not call " << s << ", which is not async-signal-safe.";
    }
}

}  // namespace
