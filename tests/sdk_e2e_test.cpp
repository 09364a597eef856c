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

TEST_F(SdkEndToEnd, InstallsTheHeaderAPkgConfigFileAndACMakePackageOfItsAbiInItsPrefix)
{
    const std::string abiDir = std::string("lib/") + (kI386 ? "i386" : "x86_64") + "-linux-gnu/cmake/zodvr/";
    const std::vector<std::string> files = {"include/zodvr/plugin.h", "share/pkgconfig/zodvr-plugin.pc",
                                            abiDir + "zodvrConfig.cmake", abiDir + "zodvrConfigVersion.cmake",
                                            "share/cmake/zodvr/zodvrAddPlugin.cmake", "share/cmake/zodvr/i386.cmake"};
    for (const std::string& file : files)
        EXPECT_TRUE(zotest::FileExists(m_prefix + "/" + file)) << file << " should be installed";

    // The prefix as installed, so that the compiler is given a plain folder.
    struct Query {
        const char* option;
        std::string expected;
    } queries[] = {
        {"--variable=includedir", m_prefix + "/include"},
        {"--cflags", "-I" + m_prefix + "/include"},
        {"--variable=pluginsdir", ZO_PLUGINS_DIR},
        {"--modversion", ZO_VERSION},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(q.option);
        std::string output;
        ASSERT_EQ(RunCommand({"pkg-config", q.option, "zodvr-plugin"}, output, {PkgConfigPath()}), 0) << output;
        output = output.substr(0, output.find('\n'));
        // pkg-config ends the flags with a space.
        EXPECT_EQ(output.substr(0, output.find_last_not_of(' ') + 1), q.expected);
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

// The SDK serves the ABI it was built for; a build for the other ABI, or one that
// has no compiler to tell its ABI, is refused, and told which SDK it lacks.
TEST_F(SdkEndToEnd, FindPackageRefusesABuildForAnAbiWhoseSdkIsNotInstalled)
{
    struct Case {
        const char* what;
        const char* languages;
        bool toolchain;  // configured with the toolchain file for 32-bit plugins
        std::string reason;
    } cases[] = {
        {"its own ABI", "C", kI386, ""},
        {"the other ABI", "C", !kI386,
         kI386 ? "the SDK for 64-bit plugins (zodvrserver-dev:amd64) is not installed"
               : "the SDK for 32-bit plugins (zodvrserver-dev:i386) is not installed"},
        {"no compiler", "NONE", false, "enable C or CXX before find_package(zodvr)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string project = m_scratch / (std::string("consumer-") + c.languages + (c.toolchain ? "-i386" : ""));
        zotest::MakeDir(project);
        zotest::WriteFile(project + "/CMakeLists.txt", std::string("cmake_minimum_required(VERSION 3.16)\n"
                                                                   "project(consumer ") +
                                                           c.languages + ")\nfind_package(zodvr " ZO_VERSION
                                                                         " REQUIRED)\n");
        std::vector<std::string> configure = {ZO_CMAKE_COMMAND, "-S", project, "-B", project + "/build",
                                              "-DCMAKE_PREFIX_PATH=" + m_prefix, "-DCMAKE_C_COMPILER=" ZO_C_COMPILER};
        if (c.toolchain)
            configure.push_back("-DCMAKE_TOOLCHAIN_FILE=" + m_prefix + "/share/cmake/zodvr/i386.cmake");
        std::string output;
        const int status = RunCommand(configure, output);
        if (c.reason.empty()) {
            EXPECT_EQ(status, 0) << output;
            continue;
        }
        EXPECT_NE(status, 0) << output;
        // CMake folds the reason over lines.
        std::string joined;
        for (std::istringstream in(output); in >> output;)
            joined += (joined.empty() ? "" : " ") + output;
        EXPECT_NE(joined.find(c.reason), std::string::npos) << "The refusal must name the missing SDK:\n" << joined;
    }
}

}  // namespace
