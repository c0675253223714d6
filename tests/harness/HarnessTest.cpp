// The harness's loading and delivery: the core's load rules and records over the scripted test
// plugin and its variants, and which entry each kind of event reaches, as the plugin's journal
// tells.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/HarnessFixture.h"

namespace {

using zt::Field;

struct LoadCase {
    const char* name;
    const char* variant;
    const char* script;
    mode_t folderMode;  // 0: as made (0755).
    int result;
    std::vector<const char*> records;  // Each a part of zh_load_record's text.
};

class LoadRules : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadRules, JudgesAsTheCore) {
    const LoadCase& c = GetParam();
    zt::PluginTree tree;
    const std::string path = tree.AddScripted("p", c.script, c.variant);
    if (c.folderMode) chmod((tree.Dir() + "/plugins").c_str(), c.folderMode);
    zt::Harness h;
    ASSERT_EQ(zh_load(h, path.c_str()), c.result) << zh_load_record(h);
    const std::string record = zh_load_record(h);
    if (c.records.empty()) {
        EXPECT_EQ(record, "");
    }
    for (const char* part : c.records) EXPECT_NE(record.find(part), std::string::npos) << record;
    if (c.result == ZH_REFUSED) {
        // A refused plugin gets no other call.
        EXPECT_EQ(zh_open(h), ZH_MISUSE);
        EXPECT_TRUE(tree.Journal("Open").empty());
        return;
    }
    EXPECT_EQ(zh_open(h), 0);
    EXPECT_EQ(zh_close(h), ZH_OK);
    EXPECT_EQ(zh_unload(h), ZH_OK);
    EXPECT_EQ(zt::Findings(h), "");
    EXPECT_EQ(tree.Journal("Unload").size(),
              c.variant == std::string("zt_test_loadonly.so") ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadRules,
    ::testing::Values(
        LoadCase{"accepted", "zt_test_plugin.so", "id 0x00770002\n", 0, ZH_OK, {}},
        LoadCase{"errorCode",
                 "zt_test_plugin.so",
                 "id 0x00770002\nerrorCode 5\n",
                 0,
                 ZH_REFUSED,
                 {"plugin p.so load returned 0 error 5"}},
        LoadCase{"result",
                 "zt_test_plugin.so",
                 "id 0x00770002\non Load: return value=3\n",
                 0,
                 ZH_REFUSED,
                 {"plugin p.so load returned 3 error 0"}},
        LoadCase{"coreId",
                 "zt_test_plugin.so",
                 "id 0x80000000\n",
                 0,
                 ZH_REFUSED,
                 {"plugin p.so uses the core's own ID 0x80000000 and is refused"}},
        LoadCase{
            "idZero",
            "zt_test_plugin.so",
            "id 0\n",
            0,
            ZH_OK,
            {"plugin p.so has ID 0x00000000: the core takes the events it posts for requests"}},
        LoadCase{"missingEntries",
                 "zt_test_loadonly.so",
                 "id 0x00770002\nwriteEvents 1\nreadEvents 1\nstartupIoctl 1\n",
                 0,
                 ZH_OK,
                 {"plugin p.so sets writeEvents but exports no Write entry",
                  "plugin p.so sets readEvents but exports no Read entry",
                  "plugin p.so sets startupIoctl but exports no IOCTL entry"}},
        LoadCase{"noLoad",
                 "zt_test_noload.so",
                 "id 0x00770002\n",
                 0,
                 ZH_REFUSED,
                 {"plugin p.so refused: it exports no Load entry"}},
        LoadCase{"folderOpenToOthers",
                 "zt_test_plugin.so",
                 "id 0x00770002\n",
                 0777,
                 ZH_REFUSED,
                 {"plugin folder ", " refused: mode 0777 lets others than its owner write it"}}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// What reaches the plugin for each kind of event: the harness's answer and
// the plugin's own journal of the call.
struct DeliveryCase {
    const char* name;
    ModuleId source;
    uint32_t categories;
    uint32_t code;
    uint32_t requestId;
    int call;           // ZH_CALL_*
    const char* kind;   // The journal line the call writes; null: none.
    const char* field;  // key=value in that line.
};

constexpr ModuleId kPluginId = 0x00770002u;
constexpr ModuleId kOther = 0x00770009u;

class Delivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(Delivery, ReachesTheEntryTheCoreChooses) {
    const DeliveryCase& c = GetParam();
    zt::PluginTree tree;
    // Write for code 0x42 under category 0x002; Read for requests of code
    // 0x300 under category 0x080.
    const std::string path = tree.AddScripted(
        "p", "id 0x00770002\nmask1 0x42\nmask7 0x300\nwriteEvents 1\nreadEvents 1\n");
    zt::Harness h;
    ASSERT_EQ(zh_load(h, path.c_str()), ZH_OK) << zh_load_record(h);
    ASSERT_EQ(zh_open(h), 0);
    zh_wait_workers(h);  // The start-up Read.
    ASSERT_EQ(tree.Journal("Read").size(), 1u);
    EXPECT_EQ(Field(tree.Journal("Read")[0], "requestId"), "0");

    const char text[] = "payload";
    PluginEvent event = zh_event(c.source, c.categories, c.code, text, sizeof text - 1);
    event.requestId = c.requestId;
    uint32_t kept = 7;
    EXPECT_EQ(zh_deliver(h, &event, &kept), c.call);
    EXPECT_EQ(kept, 0u);
    zh_wait_workers(h);
    for (const char* kind : {"Write", "IOCTL", "Read"}) {
        const std::vector<std::string> lines = tree.Journal(kind);
        const bool expected = c.kind && std::string(c.kind) == kind;
        const size_t startup = std::string(kind) == "Read" ? 1 : 0;
        ASSERT_EQ(lines.size(), startup + (expected ? 1 : 0)) << kind;
        if (!expected) continue;
        const std::string& line = lines.back();
        const std::string key = std::string(c.field).substr(0, std::string(c.field).find('='));
        EXPECT_EQ(key + "=" + Field(line, key), c.field) << line;
        EXPECT_EQ(Field(line, "data"), "7061796c6f6164") << line;  // "payload", the copy.
        if (std::string(kind) == "Read") {
            // The core's worker stack: 256 KiB asked for; the C library may
            // hand out a cached stack of up to four times that, and a
            // sanitizer's runtime adds to it.
            const long stack = std::stol("0" + Field(line, "stackKib"));
            EXPECT_GE(stack, 256) << line;
            EXPECT_LE(stack, 4 * 256) << line;
        }
    }
    EXPECT_EQ(zh_close(h), ZH_OK);
    EXPECT_EQ(zh_unload(h), ZH_OK);
    EXPECT_EQ(zt::Findings(h), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Delivery,
    ::testing::Values(
        DeliveryCase{"writeMatched", kOther, EVENT_CATEGORY_1, 0x42, 0, ZH_CALL_WRITE, "Write",
                     "code=0x00000042"},
        DeliveryCase{"codeNotInMask", kOther, EVENT_CATEGORY_1, 0x43, 0, ZH_CALL_NONE, nullptr,
                     nullptr},
        DeliveryCase{"categoryWithoutMask", kOther, EVENT_CATEGORY_2, 0x42, 0, ZH_CALL_NONE,
                     nullptr, nullptr},
        DeliveryCase{"broadcastOthers", kOther, EVENT_BROADCAST_OTHERS, 0x99, 0,
                     ZH_CALL_IOCTL_OTHERS, "IOCTL", "code=2"},
        DeliveryCase{"ownBroadcastOthers", kPluginId, EVENT_BROADCAST_OTHERS, 0x99, 0, ZH_CALL_NONE,
                     nullptr, nullptr},
        DeliveryCase{"broadcastAll", kPluginId, EVENT_BROADCAST_ALL, 0x99, 0, ZH_CALL_IOCTL_ALL,
                     "IOCTL", "code=3"},
        DeliveryCase{"request", 0, EVENT_CATEGORY_7, 0x300, 5, ZH_CALL_READ, "Read", "onWorker=1"},
        DeliveryCase{"requestNotTaken", 0, EVENT_CATEGORY_7, 0x301, 6, ZH_CALL_NONE, nullptr,
                     nullptr},
        DeliveryCase{"cancel", 0, EVENT_CANCEL, 0, 5, ZH_CALL_CANCEL, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
