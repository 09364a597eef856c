/*
 * Runs the real server with a set of plugins in a temporary directory and judges the run by what
 * it wrote. RunExamples copies the files, starts the server, polls its output until each effect
 * has appeared, then stops it and collects exit status, output and plugin report.
 * ExpectExampleEffects checks that result afterwards, matching whole lines in order, so it needs
 * no running process. A failure in the run is recorded without ending it, which leaves the output
 * available for the later messages.
 */
#include "support/example_plugins.h"

#include <gtest/gtest.h>
#include <regex.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>

namespace zotest {

namespace {

// Lines every example writes once its effect is there; the run waits for all.
const char* const kEffects[] = {
    "[logger] from 0x00E10002",                           // a tick of the ticker
    "[logger] from 0x80000000 flags 0x0004",              // the memory alarm
    "[logger] from 0x80000000 flags 0x0040",              // a core log line
    "[reader] request 1 halted after",                    // the keeper halted it
    "[streamer] stream limit after 766 continuations",    // the refusal ...
    "[streamer] stream 2 started",                        // ... and the recovery
};

// Whether a whole line matches an extended regular expression.
bool LineMatches(const std::string& line, const std::string& pattern)
{
    regex_t re;
    // The anchors make the pattern cover the whole line. A pattern with a top-level | needs its
    // own parentheses, since ^a|b$ would anchor each branch at one end only.
    if (regcomp(&re, ("^" + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        ADD_FAILURE() << "Not a regular expression: " << pattern;
        return false;
    }
    const bool match = regexec(&re, line.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return match;
}

// Whether lines of the text match the patterns one after another, in this order.
bool ShowsInOrder(const std::string& text, const std::vector<std::string>& patterns)
{
    std::istringstream lines(text);
    std::string line;
    size_t next = 0;
    // Each line is tried against the next pattern alone, and lines that do not match are skipped.
    // For patterns a, b the lines a, x, b succeed, while b, a stop with next at 1 and fail.
    while (next < patterns.size() && std::getline(lines, line)) {
        if (LineMatches(line, patterns[next]))
            ++next;
    }
    return next == patterns.size();
}

}  // namespace

const std::vector<std::string>& ExampleFileNames()
{
    static const std::vector<std::string> names = {"example_logger.so", "example_ticker.so", "example_keeper.so",
                                                   "example_reader.so", "example_streamer.so"};
    return names;
}

ExampleRun RunExamples(const TempDir& dir, const std::vector<std::string>& pluginFiles)
{
    ExampleRun run;
    const std::string exe = dir / "zodvrserver";
    CopyFile(ServerPath(), exe);
    chmod(exe.c_str(), 0755);
    const std::string plugins = dir / "plugins";
    MakeDir(plugins);
    std::vector<std::string> files = pluginFiles;
    // Its failed load produces the core log line that the run waits for and that the logger must
    // show.
    files.push_back(PluginPath("needsdep"));  // without libzodep.so.1 beside it
    for (const std::string& file : files) {
        // Keeps what follows the last slash; a name without one is kept whole, as npos + 1 wraps
        // to 0.
        const std::string to = plugins + "/" + file.substr(file.rfind('/') + 1);
        CopyFile(file, to);
        chmod(to.c_str(), 0755);
    }

    // Home and working directory both point into the temporary directory, which keeps the run
    // apart from the files of the user who starts the tests.
    Process server({exe, "-d"}, {"HOME=" + dir.path()}, dir.path());
    const bool started = WaitUntil([&] {
        // Output is fetched anew on each poll and searched from the start, so the effects may
        // appear in any order here; their order is checked later.
        const std::string output = server.Output();
        for (const char* effect : kEffects) {
            if (output.find(effect) == std::string::npos)
                return false;
        }
        return true;
    });
    // Closing the input is the request to stop, so it has to come before the wait. It happens
    // after a timeout too, so a run that missed an effect still ends and hands over its output.
    server.CloseStdin();
    run.status = server.Wait(std::chrono::seconds(30));
    run.output = server.Output();
    if (!started)
        ADD_FAILURE() << "Not every example showed its effect in time.";
    // Without the file the report stays empty, and the checks for loaded plugins then fail by
    // name.
    if (FileExists(dir / "plugins.xml"))
        run.report = ReadFile(dir / "plugins.xml");
    return run;
}

void ExpectExampleEffects(const ExampleRun& run)
{
    EXPECT_EQ(run.status, 0) << "The service should stop cleanly; it wrote:\n" << run.output;
    // The search is for one unbroken piece of text, so the three attributes must stand next to
    // each other in this order, with single spaces between them.
    for (const std::string& name : ExampleFileNames())
        EXPECT_NE(run.report.find("Filename=\"" + name + "\" Opened=\"1\" OpenCode=\"0\""), std::string::npos)
            << name << " should be loaded and opened; plugins.xml holds:\n" << run.report;

    struct Effect {
        const char* what;
        // Adjacent string literals join into one pattern, so the memory alarm's two pieces
        // describe a single line, whereas a comma starts the pattern for a later line.
        std::vector<std::string> lines;  // patterns of whole lines, in their order
    } effects[] = {
        {"the logger shows the ticker's ticks through Write",
         {R"(\[logger\] from 0x00E10002 flags 0x0002 type 0x00000101 size 6: tick 1)",
          R"(\[logger\] from 0x00E10002 flags 0x0002 type 0x00000101 size 6: tick 2)"}},
        {"the logger shows the core's memory alarm on its route",
         {R"(\[logger\] from 0x80000000 flags 0x0004 type 0x01000010 size [0-9]+: )"
          R"(<\?xml \?><zoDVR><Memory ID="-2147483648" Throttling="[01]" Time="[0-9]+" /></zoDVR>)"}},
        {"the logger shows the core's log line on its route",
         {R"(\[logger\] from 0x80000000 flags 0x0040 type 0x01000002 size [0-9]+: )"
          R"(Failed to load plugin: needsdep.so \(missing dependency\))"}},
        {"the keeper keeps the reader's answers in order",
         {R"(\[keeper\] keeps chunk 1 of request 1)", R"(\[keeper\] keeps chunk 2 of request 1)",
          R"(\[keeper\] keeps chunk 3 of request 1)", R"(\[keeper\] keeps chunk 4 of request 1)",
          R"(\[keeper\] keeps chunk 5 of request 1)"}},
        // The reader can send its second answer only once the first was freed, so a
        // halt after five answers shows that the keeper's releases reached the core.
        {"the reader answers until the keeper halts the request", {R"(\[reader\] request 1 halted after [56] chunks)"}},
        {"the keeper releases every buffer it kept", {R"(\[keeper\] received [56] answers, kept 5 buffers, released 5)"}},
        {"the streamer starts a new stream at the stream limit",
         {R"(\[streamer\] stream 1 started)",
          R"(\[streamer\] stream limit after 766 continuations; starting a new stream)",
          R"(\[streamer\] stream 2 started)"}},
        {"the ticker's worker ends at Close, before Unload",
         {R"(\[ticker\] worker stopped after [1-9][0-9]* ticks)", R"(\[ticker\] unloaded)"}},
        {"the streamer's worker ends at Close", {R"(\[streamer\] worker stopped after [2-9][0-9]* streams)"}},
    };
    // Every effect is searched from the top of the output, so order counts within an effect but
    // not between two of them.
    for (const Effect& e : effects)
        EXPECT_TRUE(ShowsInOrder(run.output, e.lines)) << e.what << "; the service wrote:\n" << run.output;
}

}  // namespace zotest
