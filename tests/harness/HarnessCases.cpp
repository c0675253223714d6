// What the harness makes of the plugin's posts: the stream gate's and the test's statuses, replies
// through the reply gate, the stop, and each fault it reports at the end.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/HarnessFixture.h"

namespace {

using zt::Field;

// Stream data of the scripted plugin's posts: category 0x001, code 0x01000000.
#define STREAM "post cat=0x001 code=0x01000000 "

struct StatusCase {
    const char* name;
    const char* script;
    std::vector<int32_t> pushed;  // zh_push_status before Open.
    bool throttled;
    std::vector<std::pair<int32_t, int>> statuses;  // Status, how many posts in a row.
};

class Statuses : public ::testing::TestWithParam<StatusCase> {};

TEST_P(Statuses, AreTheGatesOrTheTests) {
    const StatusCase& c = GetParam();
    zt::PluginTree tree;
    const std::string path = tree.AddScripted("p", std::string("id 0x00770003\n") + c.script);
    zt::Harness h;
    ASSERT_EQ(zh_load(h, path.c_str()), ZH_OK) << zh_load_record(h);
    for (int32_t status : c.pushed) zh_push_status(h, status);
    zh_set_throttled(h, c.throttled);
    ASSERT_EQ(zh_open(h), 0);
    std::vector<int32_t> expected;
    for (auto [status, count] : c.statuses) expected.insert(expected.end(), count, status);
    std::vector<int32_t> got;
    for (const ZhPost& post : zt::NonReleases(h)) {
        got.push_back(post.status);
        EXPECT_EQ(post.thread, ZH_THREAD_CALLER);  // Posted inside Open.
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(zh_close(h), ZH_OK);
    EXPECT_EQ(zh_unload(h), ZH_OK);
    EXPECT_EQ(zt::Findings(h), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Statuses,
    ::testing::Values(
        // Before a start, then the start and 766 more, then the stream is ended.
        StatusCase{"streamGate",
                   "on Open: " STREAM "; " STREAM "start=1; " STREAM "repeat=767 journal=summary\n",
                   {},
                   false,
                   {{EVENT_STATUS_STREAM_NOT_STARTED, 1},
                    {EVENT_STATUS_ACCEPTED, 767},
                    {EVENT_STATUS_STREAM_ENDED, 1}}},
        // The test's status ends the stream as the core's would.
        StatusCase{"chosenEnd",
                   "on Open: " STREAM "start=1; " STREAM "; " STREAM "; " STREAM "start=1\n",
                   {ZH_STATUS_DECIDE, EVENT_STATUS_STREAM_ENDED},
                   false,
                   {{EVENT_STATUS_ACCEPTED, 1},
                    {EVENT_STATUS_STREAM_ENDED, 1},
                    {EVENT_STATUS_STREAM_NOT_STARTED, 1},
                    {EVENT_STATUS_ACCEPTED, 1}}},
        StatusCase{"chosenNotRunning",
                   "on Open: post cat=0x002 code=0x42; post cat=0x002 code=0x42\n",
                   {EVENT_STATUS_NOT_RUNNING},
                   false,
                   {{EVENT_STATUS_NOT_RUNNING, 1}, {EVENT_STATUS_ACCEPTED, 1}}},
        // Throttled: stream data refused and its stream ended; other events pass.
        StatusCase{"throttled",
                   "on Open: " STREAM "start=1; " STREAM "; post cat=0x002 code=0x42\n",
                   {},
                   true,
                   {{EVENT_STATUS_THROTTLED, 1},
                    {EVENT_STATUS_STREAM_NOT_STARTED, 1},
                    {EVENT_STATUS_ACCEPTED, 1}}}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// Posts in Load are delivered once the plugin is open, to the plugin itself
// when its masks take them; posts during Close are refused as the stop's.
TEST(Posts, FromLoadAreDeliveredAfterOpenAndCloseRefuses) {
    zt::PluginTree tree;
    const std::string path = tree.AddScripted(
        "p",
        "id 0x00770004\nmask1 0x42\nwriteEvents 1\n"
        "on Load: post cat=0x002 code=0x42 text=early\n"
        "on Write code=0x42: log priority=4 text=seen; post cat=0x002 code=0x44 text=after\n"
        "on Close: post cat=0x002 code=0x44\n");
    zt::Harness h;
    ASSERT_EQ(zh_load(h, path.c_str()), ZH_OK);
    EXPECT_TRUE(tree.Journal("Write").empty());
    zh_set_time(h, 1234);
    ASSERT_EQ(zh_open(h), 0);
    zh_wait_posts(h, 2);
    zh_drain(h);
    ASSERT_EQ(tree.Journal("Write").size(), 1u);
    EXPECT_EQ(Field(tree.Journal("Write")[0], "data"), "6561726c79");  // "early"
    EXPECT_EQ(zh_close(h), ZH_OK);
    EXPECT_EQ(zh_unload(h), ZH_OK);
    const std::vector<ZhPost> posts = zt::Posts(h);
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].thread, ZH_THREAD_CALLER);
    EXPECT_EQ(posts[0].time, 0u);
    EXPECT_EQ(zt::Text(posts[0]), "early");
    EXPECT_EQ(posts[1].thread, ZH_THREAD_DELIVERY);
    EXPECT_EQ(posts[1].time, 1234u);
    EXPECT_EQ(posts[1].event.code, 0x44u);
    EXPECT_EQ(posts[1].status, EVENT_STATUS_ACCEPTED);
    EXPECT_EQ(posts[2].status, EVENT_STATUS_NOT_RUNNING);
    ASSERT_EQ(zh_log_count(h), 1u);
    EXPECT_STREQ(zh_log_text(h, 0), "seen");
    EXPECT_EQ(zh_log_priority(h, 0), 4);
    EXPECT_EQ(zt::Findings(h), "");
}

// Replies from the Read worker of their request; refused once it is cancelled.
TEST(Replies, ComeFromTheirWorkerUntilCancelled) {
    zt::PluginTree tree;
    const std::string path = tree.AddScripted(
        "p",
        "id 0x00770005\nmask7 0x300\nreadEvents 1\n"
        "on Read req=7: post req=request cat=0x080 code=0x301 text=one; "
        "post req=request cat=0x080 code=0x301 text=two\n"
        "on Read req=8: wait flag=go; post req=request cat=0x080 code=0x301 text=late\n");
    zt::Harness h;
    ASSERT_EQ(zh_load(h, path.c_str()), ZH_OK);
    ASSERT_EQ(zh_open(h), 0);
    PluginEvent ask = zh_event(0, EVENT_CATEGORY_7, 0x300, "q", 1);
    ask.requestId = 7;
    ASSERT_EQ(zh_deliver(h, &ask, nullptr), ZH_CALL_READ);
    zh_wait_workers(h);
    ask.requestId = 8;
    ASSERT_EQ(zh_deliver(h, &ask, nullptr), ZH_CALL_READ);
    PluginEvent cancel = zh_event(0, EVENT_CANCEL, 0, nullptr, 0);
    cancel.requestId = 8;
    ASSERT_EQ(zh_deliver(h, &cancel, nullptr), ZH_CALL_CANCEL);
    tree.SetFlag("go");
    zh_wait_workers(h);
    const std::vector<ZhPost> posts = zt::Posts(h);
    ASSERT_EQ(posts.size(), 3u);
    const char* texts[] = {"one", "two", "late"};
    const uint32_t requests[] = {7, 7, 8};
    const int32_t statuses[] = {EVENT_STATUS_ACCEPTED, EVENT_STATUS_ACCEPTED,
                                EVENT_STATUS_REPLY_REFUSED};
    for (size_t i = 0; i < posts.size(); ++i) {
        EXPECT_EQ(zt::Text(posts[i]), texts[i]);
        EXPECT_EQ(posts[i].event.requestId, requests[i]);
        EXPECT_EQ(posts[i].thread, ZH_THREAD_WORKER);
        EXPECT_EQ(posts[i].worker, requests[i]);
        EXPECT_EQ(posts[i].status, statuses[i]);
    }
    // The worker's copy of "q" (the start-up Read ran beside it, in no set order).
    for (const std::string& line : tree.Journal("Read")) {
        const std::string request = Field(line, "requestId");
        EXPECT_EQ(Field(line, "data"), request == "0" ? "" : "71") << line;
    }
    EXPECT_EQ(zh_close(h), ZH_OK);
    EXPECT_EQ(zh_unload(h), ZH_OK);
    EXPECT_EQ(zt::Findings(h), "");
}

// A Read still running at the stop runs through Close and Unload, as in the
// core; here Unload is what ends it (the scripted plugin ends its waits), so
// the harness waits for its workers after Unload, not before.
TEST(Workers, StillInReadAreWaitedForAfterUnload) {
    zt::PluginTree tree;
    const std::string path =
        tree.AddScripted("p",
                         "id 0x00770005\nmask7 0x300\nreadEvents 1\n"
                         "on Read req=5: set flag=reading; wait flag=never timeout=3600000\n");
    zt::Harness h;
    ASSERT_EQ(zh_load(h, path.c_str()), ZH_OK);
    ASSERT_EQ(zh_open(h), 0);
    PluginEvent ask = zh_event(0, EVENT_CATEGORY_7, 0x300, nullptr, 0);
    ask.requestId = 5;
    ASSERT_EQ(zh_deliver(h, &ask, nullptr), ZH_CALL_READ);
    ASSERT_TRUE(tree.WaitForJournal("Set", "flag=reading"));
    EXPECT_EQ(zh_close(h), ZH_OK);
    EXPECT_EQ(zh_unload(h), ZH_OK);
    const std::vector<std::string> waits = tree.Journal("Wait");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(Field(waits[0], "ok"), "0");  // Cut short by Unload.
    EXPECT_EQ(zt::Findings(h), "");
}

// A reply to another request from a Read worker: the core takes it (it
// shares that worker's slot), the harness names the worker.
TEST(Replies, ToAnotherRequestNameTheirWorker) {
    zt::PluginTree tree;
    const std::string path =
        tree.AddScripted("p",
                         "id 0x00770005\nmask7 0x300\nreadEvents 1\n"
                         "on Read req=9: post req=10 cat=0x080 code=0x301 text=x\n");
    zt::Harness h;
    ASSERT_EQ(zh_load(h, path.c_str()), ZH_OK);
    ASSERT_EQ(zh_open(h), 0);
    PluginEvent ask = zh_event(0, EVENT_CATEGORY_7, 0x300, nullptr, 0);
    ask.requestId = 9;
    ASSERT_EQ(zh_deliver(h, &ask, nullptr), ZH_CALL_READ);
    zh_wait_workers(h);
    ASSERT_EQ(zh_post_count(h), 1u);
    EXPECT_EQ(zh_post_at(h, 0)->status, EVENT_STATUS_ACCEPTED);
    EXPECT_EQ(zh_post_at(h, 0)->worker, 9u);
    EXPECT_EQ(zh_close(h), ZH_OK);
    EXPECT_EQ(zh_unload(h), ZH_OK);
    ASSERT_EQ(zh_finding_count(h), 1u);
    EXPECT_EQ(zh_finding_kind(h, 0), ZH_FINDING_WRONG_THREAD);
    EXPECT_STREQ(zh_finding_text(h, 0),
                 "a reply to request 10 posted on the Read worker of request 9: it shares that "
                 "worker's one payload in flight");
}

// Each fault the harness reports at the end, and the plugin that has none.
struct FaultCase {
    const char* name;
    const char* variant;
    const char* script;
    const char* flagAfterClose;  // Set once zh_close returned; null: none.
    size_t postsAfterClose;      // Posts to wait for before zh_unload.
    std::vector<int> findings;   // Kinds, in order.
    const char* text;            // A part of the findings' text.
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, AreReportedAtTheEnd) {
    const FaultCase& c = GetParam();
    zt::PluginTree tree;
    const std::string name = c.variant == std::string("zt_throw.so") ? "throw_Write" : "p";
    const std::string path = tree.AddScripted(
        name, std::string("id 0x00770006\nmask1 0x42\nwriteEvents 1\n") + c.script, c.variant);
    zt::Harness h;
    ASSERT_EQ(zh_load(h, path.c_str()), ZH_OK) << zh_load_record(h);
    ASSERT_EQ(zh_open(h), 0);
    const PluginEvent event = zh_event(0x00770009u, EVENT_CATEGORY_1, 0x42, "abc", 3);
    uint32_t kept = 0;
    ASSERT_EQ(zh_deliver(h, &event, &kept), ZH_CALL_WRITE);
    zh_drain(h);
    const size_t before = zh_post_count(h);
    EXPECT_EQ(zh_close(h), ZH_OK);
    if (c.flagAfterClose) tree.SetFlag(c.flagAfterClose);
    zh_wait_posts(h, before + c.postsAfterClose);
    EXPECT_EQ(zh_unload(h), ZH_OK);
    std::vector<int> kinds;
    for (size_t i = 0; i < zh_finding_count(h); ++i) kinds.push_back(zh_finding_kind(h, i));
    const bool threadExpected =
        std::find(c.findings.begin(), c.findings.end(), ZH_FINDING_THREAD) != c.findings.end();
    if (zt::kUnderEmulator && !threadExpected)
        kinds.erase(std::remove(kinds.begin(), kinds.end(), ZH_FINDING_THREAD), kinds.end());
    std::string journal;
    for (const char* kind : {"Post", "Error", "Release"})
        for (const std::string& line : tree.Journal(kind)) journal += line + "\n";
    EXPECT_EQ(kinds, c.findings) << zh_findings(h) << journal;
    EXPECT_NE(std::string(zh_findings(h)).find(c.text), std::string::npos) << zh_findings(h);
    if (std::string(c.name) == "threadAfterUnload") {
        // The thread left running posts once the harness is gone (it finds
        // no core then); it must not post into the next test's harness.
        h.Destroy();
        EXPECT_TRUE(tree.WaitForJournal("Post", "late=1")) << "the late post never came";
        return;
    }
    // Posts from the stop on are refused; releases are carried out still.
    for (size_t i = before; i < zh_post_count(h); ++i)
        if (zh_post_at(h, i)->event.categories != EVENT_RELEASE) {
            EXPECT_EQ(zh_post_at(h, i)->status, EVENT_STATUS_NOT_RUNNING);
        }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(
        FaultCase{"none",
                  "zt_test_plugin.so",
                  "on Write: keep\non Close: release which=kept\n",
                  nullptr,
                  0,
                  {},
                  ""},
        FaultCase{"keptAfterClose",
                  "zt_test_plugin.so",
                  "on Write: keep\n",
                  nullptr,
                  0,
                  {ZH_FINDING_HELD},
                  "a payload kept in Write of code 0x00000042 (3 bytes) was not released"},
        FaultCase{"releasedTwice",
                  "zt_test_plugin.so",
                  "on Write: keep; release repeat=2\n",
                  nullptr,
                  0,
                  {ZH_FINDING_RELEASE},
                  "released twice, or never kept"},
        FaultCase{"releaseNamingAnother",
                  "zt_test_plugin.so",
                  "on Write: keep\non Close: release which=kept src=0x00770007\n",
                  nullptr,
                  0,
                  {ZH_FINDING_RELEASE, ZH_FINDING_HELD},
                  "naming holder 0x00770007"},
        FaultCase{"postAfterClose",
                  "zt_test_plugin.so",
                  "on Close thread: wait flag=closed; post cat=0x002 code=0x43\n",
                  "closed",
                  1,
                  {ZH_FINDING_AFTER_CLOSE},
                  "a post of code 0x00000043 from a thread of the "
                  "plugin's own after Close returned"},
        FaultCase{"replyFromDelivery",
                  "zt_test_plugin.so",
                  "on Write: post req=9 cat=0x002 code=0x43\n",
                  nullptr,
                  0,
                  {ZH_FINDING_WRONG_THREAD},
                  "a reply to request 9 posted on the delivery thread, not on the Read worker of "
                  "the request: the core refuses it with status 1"},
        FaultCase{"noResultBlock",
                  "zt_test_plugin.so",
                  "on Write: post cat=0x002 code=0x43 result=null\n",
                  nullptr,
                  0,
                  {ZH_FINDING_NO_RESULT},
                  "a post without a result block (code 0x00000043)"},
        FaultCase{"threadAfterUnload",
                  "zt_test_plugin.so",
                  "on Open: latepost cat=0x002 code=0x43\n",
                  nullptr,
                  0,
                  {ZH_FINDING_THREAD},
                  "still runs after Unload: the library is not released"},
        FaultCase{"throws",
                  "zt_throw.so",
                  "",
                  nullptr,
                  0,
                  {ZH_FINDING_THROW},
                  "Write threw an exception"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// One harness at a time: the plugin's posts name none.
TEST(Harness, IsTheProcesssOnlyOne) {
    zt::Harness first;
    EXPECT_EQ(zh_create(), nullptr);
}

}  // namespace
