// test-labels: e2e
// The plugin SDK as an author gets it: installed from this build tree into a scratch
// prefix, it builds the example plugins out of tree, by pkg-config and by CMake's
// find_package, for this tree's ABI, and the results work in the real service.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/example_plugins.h"
#include "support/test_support.h"

namespace {

using zotest::RealPath;

// This tree's ABI is the one the test itself was built for.
const bool kI386 = sizeof(void*) == 4;

const std::set<std::string> kEntryPoints = {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};

// Runs a command to its end; its exit status, with its output in output.
int RunCommand(const std::vector<std::string>& argv, std::string& output, const std::vector<std::string>& env = {})
{
    zotest::Process command(argv, env);
    command.CloseStdin();
    const int status = command.Wait(std::chrono::seconds(120));
    output = command.Output();
    return status;
}

class SdkEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string output;
        ASSERT_EQ(RunCommand({ZO_CMAKE_COMMAND, "--install", ZO_BINARY_DIR, "--prefix", m_prefix, "--component", "dev"},
                      output),
                  0)
            << output;
    }

    std::string PkgConfigPath() const { return "PKG_CONFIG_PATH=" + m_prefix + "/share/pkgconfig"; }

    // The example plugins as built into folder, by their file names.
    std::vector<std::string> Built(const std::string& folder) const
    {
        std::vector<std::string> files;
        for (const std::string& name : zotest::ExampleFileNames())
            files.push_back(folder + "/" + name);
        return files;
    }

    zotest::TempDir m_scratch;
    const std::string m_prefix = m_scratch / "prefix";
};

TEST_F(SdkEndToEnd, InstallsTheHeaderAPkgConfigFileAndACMakePackageRelativeToItsPrefix)
{
    for (const char* file : {"include/zodvr/plugin.h", "share/pkgconfig/zodvr-plugin.pc",
                             "share/cmake/zodvr/zodvrConfig.cmake", "share/cmake/zodvr/zodvrConfigVersion.cmake",
                             "share/cmake/zodvr/zodvrAddPlugin.cmake", "share/cmake/zodvr/i386.cmake"})
        EXPECT_TRUE(zotest::FileExists(m_prefix + "/" + file)) << file << " should be installed";

    struct Query {
        const char* option;
        bool local;  // a path inside the prefix: compared once resolved
        std::string expected;
    } queries[] = {
        {"--variable=includedir", true, RealPath(m_prefix + "/include")},
        {"--variable=pluginsdir", false, ZO_PLUGINS_DIR},
        {"--modversion", false, ZO_VERSION},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(q.option);
        std::string output;
        ASSERT_EQ(RunCommand({"pkg-config", q.option, "zodvr-plugin"}, output, {PkgConfigPath()}), 0) << output;
        output = output.substr(0, output.find('\n'));
        if (q.local)
            EXPECT_EQ(RealPath(output), q.expected) << "the prefix should be where the file was installed: " << output;
        else
            EXPECT_EQ(output, q.expected);
    }
}

TEST_F(SdkEndToEnd, BuildsTheExamplesByPkgConfigAndByFindPackageAndTheyWorkInTheService)
{
    struct Build {
        const char* how;
        std::vector<std::vector<std::string>> commands;
        std::string folder;  // where the plugins land
    };
    const std::string examples = std::string(ZO_SOURCE_DIR) + "/examples";
    const std::string byMake = m_scratch / "make", byCMake = m_scratch / "cmake";
    zotest::MakeDir(byMake);
    std::vector<std::string> configure = {ZO_CMAKE_COMMAND, "-S", examples, "-B", byCMake, "-DCMAKE_PREFIX_PATH=" + m_prefix,
                                          "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_C_COMPILER=" ZO_C_COMPILER,
                                          "-DCMAKE_CXX_COMPILER=" ZO_CXX_COMPILER};
    if (kI386)
        configure.push_back("-DCMAKE_TOOLCHAIN_FILE=" + m_prefix + "/share/cmake/zodvr/i386.cmake");
    const Build builds[] = {
        {"pkg-config and make",
         {{"make", "-s", "-j4", "-C", examples, "OUT=" + byMake, "CC=" ZO_C_COMPILER, "CXX=" ZO_CXX_COMPILER,
           "CFLAGS=-O2 -Wall -Wextra -Werror", "CXXFLAGS=-O2 -Wall -Wextra -Werror", kI386 ? "ABI=-m32" : "ABI="}},
         byMake},
        {"find_package",
         {configure, {ZO_CMAKE_COMMAND, "--build", byCMake, "-j4"}},
         byCMake},
    };
    for (const Build& b : builds) {
        SCOPED_TRACE(b.how);
        bool built = true;
        for (const std::vector<std::string>& command : b.commands) {
            std::string output;
            const int status = RunCommand(command, output, {PkgConfigPath()});
            EXPECT_EQ(status, 0) << "Building should succeed; it wrote:\n" << output;
            built = built && status == 0;
        }
        if (!built)
            continue;
        // Hidden visibility leaves the entry points as the only exports.
        for (const std::string& file : Built(b.folder)) {
            std::string symbols;
            ASSERT_EQ(RunCommand({"nm", "-D", "--defined-only", "--format=just-symbols", file}, symbols), 0) << symbols;
            std::istringstream names(symbols);
            for (std::string name; std::getline(names, name);)
                EXPECT_TRUE(kEntryPoints.count(name)) << file << " exports " << name;
        }
        zotest::TempDir service;
        zotest::ExpectExampleEffects(zotest::RunExamples(service, Built(b.folder)));
    }
}

}  // namespace
