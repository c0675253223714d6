// The settings file: what enables throttling, and the canonical rewrite.
#include <fstream>
#include <sstream>

#include "support/CoreFixture.h"

namespace {

// Drives LoadSettings of a core made by the fixture and checks its three effects together: the
// returned decision, the rewritten core.xml and the one event it queues. Each case plants its
// content under documentName, or nothing, before the call. The last test points documentName into
// a folder that doesn't exist, to show that a failed write changes neither the decision nor the
// event.
std::string Canonical(bool enabled) {
    return std::string(
               "<?xml ?>\n<Ulvo Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"") +
           (enabled ? "1" : "0") + "\" />\n</Ulvo>\n";
}

std::string PostedDocument(bool enabled) {
    return std::string("<?xml ?><Ulvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"") +
           (enabled ? "1" : "0") + "\" /></Ulvo>";
}

// A missing file reads as empty text, which never equals the canonical form, so an absent rewrite
// fails the comparison.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct SettingsCase {
    const char* name;
    const char* content;  // Null: no file.
    bool enabled;
};

const SettingsCase kCases[] = {
    {"NoFile", nullptr, true},
    {"Zero", "<Ulvo><Memory Throttling=\"0\"/></Ulvo>", false},
    {"ZeroWithOtherContent",
     "<?xml version=\"1.0\"?><!-- note --><Ulvo Delta=\"3\"><Other/>"
     "<Memory ID=\"5\" Throttling=\"0\" Extra=\"x\"/><Memory Throttling=\"1\"/></Ulvo>",
     false},
    {"One", "<Ulvo><Memory Throttling=\"1\"/></Ulvo>", true},
    {"Two", "<Ulvo><Memory Throttling=\"2\"/></Ulvo>", true},
    {"MinusOne", "<Ulvo><Memory Throttling=\"-1\"/></Ulvo>", true},
    {"Word", "<Ulvo><Memory Throttling=\"no\"/></Ulvo>", true},
    {"Empty", "<Ulvo><Memory Throttling=\"\"/></Ulvo>", true},
    {"BlankThenZero", "<Ulvo><Memory Throttling=\" 0\"/></Ulvo>", false},
    {"HexLooking", "<Ulvo><Memory Throttling=\"0x1\"/></Ulvo>", false},
    {"BeyondTheRangeOfInt", "<Ulvo><Memory Throttling=\"4294967296\"/></Ulvo>", true},
    {"NegativeBeyondTheRangeOfInt", "<Ulvo><Memory Throttling=\"-4294967296\"/></Ulvo>", true},
    {"ZerosBeyondAnyWidth", "<Ulvo><Memory Throttling=\"00000000000000000000000\"/></Ulvo>", false},
    {"OtherRootName", "<Settings><Memory Throttling=\"0\"/></Settings>", false},
    {"NestedTooDeep", "<Ulvo><Group><Memory Throttling=\"0\"/></Group></Ulvo>", true},
    {"NoAttribute", "<Ulvo><Memory/></Ulvo>", true},
    {"NotWellFormed", "<Ulvo><Memory Throttling=\"0\"></Ulvo>", true},
    {"EmptyFile", "", true},
};

class SettingsTest : public CoreFixture, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTest, DecidesAndRewritesCanonically) {
    const SettingsCase& c = GetParam();
    // The file is planted by documentName but read back through m_dir, so both must lead to the
    // same file.
    if (c.content) std::ofstream(documentName, std::ios::binary) << c.content;

    EXPECT_EQ(m_core->LoadSettings(), c.enabled);

    EXPECT_EQ(ReadFile(m_dir + "/core.xml"), Canonical(c.enabled));
    auto events = Taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event.categories, 0x100u);
    EXPECT_EQ(events[0].event.code, 0x01000010u);
    EXPECT_EQ(events[0].event.source, 0x80000000u);
    EXPECT_EQ(events[0].payload, PostedDocument(c.enabled));
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

using SettingsWriteTest = CoreFixture;

TEST_F(SettingsWriteTest, UnwritableFileStillEnablesAndAnnounces) {
    UseSettingsPath("missing-directory/core.xml");
    bool enabled = m_core->LoadSettings();

    EXPECT_TRUE(enabled);
    EXPECT_NE(access((m_dir + "/missing-directory").c_str(), F_OK), 0);
    auto events = Taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, PostedDocument(true));
}

}  // namespace
