// Entry points as the compiler sees them: a plugin that includes the header
// and defines an entry point under a wrong name or with a wrong type does not
// build; a correct one builds and exports exactly its entry points. Each case
// is compiled and linked by the project's own C and C++ compilers, as strict
// C11 and C++20 with warnings as errors, into a shared object linked with
// -Wl,--no-undefined, as the project links its plugins.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "unit/ElfSymbols.h"

namespace {

namespace fs = std::filesystem;

// What one build of a plugin source gave: its exit status and diagnostics.
struct Build {
    bool ok = false;
    std::string output;
};

class PluginEntry : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zovtar-entry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // The plugin header's folder: as CTest hands it over (kept reachable
    // under the test's private /tmp), or as the build knew it.
    static std::string IncludeDir() {
        const char* dir = getenv("ZOVTAR_INCLUDE_DIR");
        return dir ? dir : ZT_INCLUDE_DIR;
    }

    // Builds `body`, after the header, as C (cxx false) or C++ into
    // `name`.so in the test's folder.
    Build Compile(const std::string& name, const std::string& body, bool cxx) {
        const std::string source = m_dir + "/" + name + (cxx ? ".cpp" : ".c");
        std::ofstream(source) << "#include \"plugin/zovtar_plugin.h\"\n" << body;
        const std::string command =
            std::string(cxx ? ZT_CXX_COMPILER " -std=c++20" : ZT_C_COMPILER " -std=c11") +
            " -Wall -Wextra -pedantic -Werror -fPIC -fvisibility=hidden -shared"
            " -Wl,--no-undefined -I'" +
            IncludeDir() + "' -o '" + Library(name) + "' '" + source + "' 2>&1";
        Build build;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            ADD_FAILURE() << "cannot run " << command;
            return build;
        }
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            build.output.append(chunk, n);
        const int status = pclose(pipe);
        build.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return build;
    }
    std::string Library(const std::string& name) const { return m_dir + "/" + name + ".so"; }

private:
    std::string m_dir;
};

// The same source text is valid C and C++: blocks are reached by casts.
const char kRest[] =
    "ZOVTAR_ENTRY(Unload) { (void)request; (void)reply; return 0; }\n"
    "ZOVTAR_ENTRY(Open) { (void)request; (void)reply; return 0; }\n"
    "ZOVTAR_ENTRY(Close) { (void)request; (void)reply; return 0; }\n";
const char kLoad[] =
    "ZOVTAR_ENTRY(Load) {\n"
    "    PluginDescriptor* d = (PluginDescriptor*)reply;\n"
    "    (void)request;\n"
    "    d->id = 0x00010099u;\n"
    "    return 0;\n"
    "}\n";

const char kIoctl[] = "ZOVTAR_ENTRY(IOCTL) { (void)request; (void)reply; return 0; }\n";
const char kWrite[] = "ZOVTAR_ENTRY(Write) { (void)request; (void)reply; return 0; }\n";

struct RefusedCase {
    const char* name;
    std::string faulty;    // A whole plugin, correct but for one fault...
    std::string fixed;     // ...and the same plugin without it.
    const char* mentions;  // The diagnostic names this entry point.
};

// The fixed twin of each case builds, so the faulty one fails for its fault.
TEST_F(PluginEntry, WrongNameOrTypeDoesNotBuild) {
    const std::string base = std::string(kLoad) + kRest;
    const RefusedCase cases[] = {
        {"misspelt_entry", base + "ZOVTAR_ENTRY(Ioctl) { (void)request; (void)reply; return 0; }\n",
         base + kIoctl, "Ioctl"},
        {"load_with_block_types",
         std::string(kRest) +
             "ZOVTAR_EXPORT int32_t Load(const HostDescriptor* host, PluginDescriptor* d) {\n"
             "    (void)host;\n"
             "    d->id = 1;\n"
             "    return 0;\n"
             "}\n",
         base, "Load"},
        {"close_without_result",
         std::string(kLoad) + "ZOVTAR_EXPORT void Close(const void* request, void* reply) {\n"
                              "    (void)request;\n"
                              "    (void)reply;\n"
                              "}\n",
         base, "Close"},
        {"write_with_one_block",
         base + "ZOVTAR_EXPORT int32_t Write(const void* request) { (void)request; return 0; }\n",
         base + kWrite, "Write"},
        {"misspelt_in_table",
         base + kIoctl + "ZOVTAR_REQUIRE_ENTRIES(Load, Unload, Open, Close, Ioctl);\n",
         base + kIoctl + "ZOVTAR_REQUIRE_ENTRIES(Load, Unload, Open, Close, IOCTL);\n", "Ioctl"},
        {"listed_but_missing",
         base + kIoctl + "ZOVTAR_REQUIRE_ENTRIES(Load, Unload, Open, Close, Write, IOCTL);\n",
         base + kIoctl + kWrite +
             "ZOVTAR_REQUIRE_ENTRIES(Load, Unload, Open, Close, Write, IOCTL);\n",
         "Write"},
    };
    for (bool cxx : {false, true}) {
        for (const RefusedCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (cxx ? " as C++" : " as C"));
            const Build fixed = Compile(std::string(c.name) + "_fixed", c.fixed, cxx);
            EXPECT_TRUE(fixed.ok) << fixed.output;
            const Build faulty = Compile(c.name, c.faulty, cxx);
            EXPECT_FALSE(faulty.ok) << "built although faulty";
            EXPECT_NE(faulty.output.find(c.mentions), std::string::npos) << faulty.output;
        }
    }
}

struct BuiltCase {
    const char* name;
    std::string body;
    std::set<std::string> exported;
};

// The same plugins without their fault build, and export their entry points
// alone although every other symbol is hidden.
TEST_F(PluginEntry, CorrectPluginsBuildAndExportTheirEntries) {
    const BuiltCase cases[] = {
        {"with_macros",
         std::string(kLoad) + kRest + kWrite + kIoctl +
             "ZOVTAR_REQUIRE_ENTRIES(Load, Unload, Open, Close, Write, IOCTL);\n",
         {"Load", "Unload", "Open", "Close", "Write", "IOCTL"}},
        // Plain definitions take their name and visibility from the header's
        // prototypes; a helper of the plugin's own stays hidden.
        {"plain_definitions",
         "int32_t helper(void);\n"
         "int32_t helper(void) { return 0; }\n"
         "ZOVTAR_EXPORT int32_t Load(const void* request, void* reply) {\n"
         "    (void)request;\n"
         "    ((PluginDescriptor*)reply)->id = 0x00010099u;\n"
         "    return helper();\n"
         "}\n"
         "int32_t Read(const void* request, void* reply) {\n"
         "    (void)request;\n"
         "    (void)reply;\n"
         "    return 0;\n"
         "}\n",
         {"Load", "Read"}},
    };
    for (bool cxx : {false, true}) {
        for (const BuiltCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (cxx ? " as C++" : " as C"));
            const Build build = Compile(c.name, c.body, cxx);
            ASSERT_TRUE(build.ok) << build.output;
            EXPECT_EQ(zt::ExportedSymbols(Library(c.name)), c.exported);
        }
    }
}

}  // namespace
