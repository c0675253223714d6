// Payload lives, requests, replies and their slots, through the real core and scripted plugins.
#include <gtest/gtest.h>

#include "host/Scripted.h"
#include "support/Isolation.h"

namespace {

using zt::AddScripted;
using zt::Exited;
using zt::Journal;

// Fixture that gives each test a new install tree to fill with scripted plugins. A test runs the
// core over it until its condition on the journal holds, then judges statuses, order and contents
// from that journal.
class Requests : public ::testing::Test {
protected:
    void SetUp() override { ZT_REQUIRE_ISOLATION(); }

    // Finds the first journal line of one plugin and kind that carries the tag. The result is
    // empty when there is none, so the run conditions can use it as a yes or no.
    static std::optional<zt::JournalLine> Tagged(const Journal& j, const std::string& name,
                                                 const std::string& kind, const std::string& tag) {
        for (const auto& line : j.Of(name, kind))
            if (line.Get("tag") == tag) return line;
        return std::nullopt;
    }
    // Searches the lines of all plugins and kinds, so that two plugins' steps can be put in order.
    // A missing tag gives -1, which is below every real position.
    static int IndexOfTag(const Journal& j, const std::string& tag) {
        for (size_t i = 0; i < j.Lines().size(); ++i)
            if (j.Lines()[i].Get("tag") == tag) return static_cast<int>(i);
        return -1;
    }
    zt::InstallTree tree;
};

// The category picks the mask by its bit number: 0x002 is bit 1 and goes by mask1, 0x008 by mask3,
// 0x010 by mask4. So the request goes from Q to R, the replies from R to K and the echo from K to
// E.
TEST_F(Requests, KeptPayloadLivesUntilReleaseAndOnlyThenFreesTheSlot) {
    AddScripted(tree, "Q",
                "id 0x10\non Open thread after=200 : request req=7 cat=0x002 code=0x5\n");
    AddScripted(tree, "R",
                "id 0x20\nreadEvents 1\nmask1 0x5\n"
                "on Read req=7 : post req=request cat=0x008 code=0x9 text=one tag=r1 ; "
                "post req=request cat=0x008 code=0x9 text=two tag=r2\n");
    // The echo has to come before the release, because the kept payload is K's to read only while
    // K holds it.
    AddScripted(tree, "K",
                "id 0x30\nwriteEvents 1\nmask3 0x9\n"
                "on Write contains=one : keep\n"
                "on Write contains=one thread after=500 : post cat=0x010 code=0x3 echo tag=echo ; "
                "release tag=rel ; release tag=again\n");
    AddScripted(tree, "E", "id 0x40\nwriteEvents 1\nmask4 0x3\n");
    // E's Write shows that the echo arrived. K's second Write shows that R's second reply got
    // through, which takes the release of the first.
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) {
        return j.Has("E", "Write") && j.Of("K", "Write").size() == 2;
    });
    ASSERT_TRUE(run.reached) << run.journal.Text();
    ASSERT_EQ(run.status, Exited(0));
    const Journal& j = run.journal;
    auto r1 = Tagged(j, "R", "Post", "r1"), r2 = Tagged(j, "R", "Post", "r2");
    auto rel = Tagged(j, "K", "Release", "rel"), again = Tagged(j, "K", "Release", "again");
    ASSERT_TRUE(r1 && r2 && rel && again) << j.Text();
    EXPECT_EQ(r1->Get("status"), "0");
    EXPECT_EQ(r2->Get("status"), "0");
    EXPECT_EQ(rel->Get("status"), "0");
    EXPECT_EQ(again->Get("status"), "0");  // a second release changes nothing
    // The kept copy was still whole when K echoed it 500 ms after its Write.
    EXPECT_EQ(zt::Unhex(j.Of("E", "Write")[0].Get("data")), "one");
    // R's second reply waited for the release of its first payload, which
    // K's thread posted right after the echo, 500 ms after the Write.
    EXPECT_LT(IndexOfTag(j, "echo"), IndexOfTag(j, "r2")) << j.Text();
    // The times are in microseconds: 400000 is 400 ms, 100 ms short of K's delay, as r1's time and
    // the start of that delay are taken on different threads.
    EXPECT_GE(r2->Number("t") - r1->Number("t"), 400000) << j.Text();
}

// Three replies are refused with 1: from a thread that answers no request, from the start-up Read,
// and after a cancel. A post without a request id is no reply and passes.
TEST_F(Requests, CancelRefusesRepliesAndAReopenedRequestTakesThemAgain) {
    AddScripted(tree, "Q",
                "id 0x10\non Open thread after=200 : request req=8 cat=0x002 code=0x5\n"
                "on Open : post req=99 cat=0x008 code=0x9 text=z tag=ownThread\n");
    // The first Read of request 8 cancels the request it is answering, tries a reply, then opens
    // the same id again with code 0x6. mask1 0x7 lets in both 0x5 and 0x6, so the reopened request
    // starts the second Read.
    AddScripted(
        tree, "R",
        "id 0x20\nreadEvents 1\nmask1 0x7\n"
        "on Read req=0 : post req=5 cat=0x008 code=0x9 text=s tag=startup ; "
        "post cat=0x008 code=0x9 text=plain tag=noRequest\n"
        "on Read req=8 nth=1 : cancel req=8 ; post req=request cat=0x008 code=0x9 text=x "
        "tag=afterCancel ; request req=8 cat=0x002 code=0x6\n"
        "on Read req=8 nth=2 : post req=request cat=0x008 code=0x9 text=y tag=afterReopen\n");
    AddScripted(tree, "K", "id 0x30\nwriteEvents 1\nmask3 0x9\n");
    // The start-up Read and the Reads of request 8 run on their own, so the last post of each
    // chain is awaited. The earlier tags of a chain are journaled before it.
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) {
        return Tagged(j, "R", "Post", "afterReopen") && Tagged(j, "R", "Post", "noRequest");
    });
    ASSERT_TRUE(run.reached) << run.journal.Text();
    const Journal& j = run.journal;
    EXPECT_EQ(Tagged(j, "Q", "Post", "ownThread")->Get("status"), "1");
    EXPECT_EQ(Tagged(j, "R", "Post", "startup")->Get("status"), "1");
    EXPECT_EQ(Tagged(j, "R", "Post", "noRequest")->Get("status"), "0");
    EXPECT_EQ(Tagged(j, "R", "Post", "afterCancel")->Get("status"), "1");
    EXPECT_EQ(Tagged(j, "R", "Post", "afterReopen")->Get("status"), "0");
    std::vector<std::string> delivered;
    for (const auto& line : j.Of("K", "Write")) delivered.push_back(zt::Unhex(line.Get("data")));
    // The refused texts z, s and x never reach K. "plain" comes first, since the start-up Read
    // posts it while Q still waits its 200 ms.
    EXPECT_EQ(delivered, (std::vector<std::string>{"plain", "y"}));
    // Each Read worker got its own copy of the request payload and id.
    auto reads = j.Of("R", "Read");
    // One start-up Read with id 0, and two for id 8: the first request and the reopened one.
    ASSERT_EQ(reads.size(), 3u);
}

TEST_F(Requests, SlotsAreIndependentAndStopReleasesABlockedWorker) {
    // K keeps R1's payloads and never lets go: R1's second reply blocks until
    // the core stops; R2 answers the same request undisturbed.
    AddScripted(tree, "Q",
                "id 0x10\non Open thread after=200 : request req=3 cat=0x002 code=0x5\n");
    // Both plugins run the same script and differ only in name and text; the text is what lets K
    // keep the payloads of R1 alone.
    for (const char* name : {"R1", "R2"})
        AddScripted(
            tree, name,
            std::string("readEvents 1\nmask1 0x5\non Read req=3 : post req=request cat=0x008 "
                        "code=0x9 text=") +
                name + " tag=first ; post req=request cat=0x008 code=0x9 text=" + name +
                " tag=second\n");
    AddScripted(tree, "K", "id 0x30\nwriteEvents 1\nmask3 0x9\non Write contains=R1 : keep\n");
    // R1's second post cannot be awaited here: it returns only when the core stops, and the stop
    // comes after this condition.
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) {
        return Tagged(j, "R2", "Post", "second") && Tagged(j, "R1", "Post", "first");
    });
    ASSERT_TRUE(run.reached) << run.journal.Text();
    ASSERT_EQ(run.status, Exited(0)) << "the blocked worker did not hold up the stop";
    const Journal& j = run.journal;
    EXPECT_EQ(Tagged(j, "R1", "Post", "first")->Get("status"), "0");
    EXPECT_EQ(Tagged(j, "R2", "Post", "first")->Get("status"), "0");
    EXPECT_EQ(Tagged(j, "R2", "Post", "second")->Get("status"), "0");
    // Journaled during the stop, when the blocked post is let go, so it is looked up only after
    // the run has ended.
    auto blocked = Tagged(j, "R1", "Post", "second");
    ASSERT_TRUE(blocked) << j.Text();
    EXPECT_EQ(blocked->Get("status"), "1") << "refused: nothing delivers it any more";
}

// One post and what must come of it. The action uses code 0x66 wherever delivery is expected, as
// the test looks for that code in R's Writes.
struct StatusRow {
    const char* name;
    const char* action;  // posted by S from its Open thread, tagged x
    const char* status;
    bool delivered;  // reaches R through Write
};

// Requests already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class PostStatus : public Requests, public ::testing::WithParamInterface<StatusRow> {};

// S posts code 0x77 after the action, from the same thread. Events are queued in post order, so
// once R has 0x77, a 0x66 that has not arrived will not come.
TEST_P(PostStatus, FromARealPost) {
    AddScripted(tree, "S",
                std::string("id 0x10\non Open thread after=200 : ") + GetParam().action +
                    " tag=x ; post cat=0x002 code=0x77 text=end tag=end\n");
    // mask0 and mask1 are wide open and cover bits 0 and 1 of the category, so an ordinary event
    // of any row is not held back by R's masks.
    AddScripted(tree, "R", "id 0x20\nwriteEvents 1\nmask0 0xFFFFFFFF\nmask1 0xFFFFFFFF\n");
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) {
        for (const auto& line : j.Of("R", "Write"))
            if (line.Number("code") == 0x77) return true;
        return false;
    });
    ASSERT_TRUE(run.reached) << run.journal.Text();
    auto line = Tagged(run.journal, "S", "Post", "x");
    if (!line) line = Tagged(run.journal, "S", "Release", "x");
    ASSERT_TRUE(line) << run.journal.Text();
    // Checked before the status: without a limit the copy can succeed, and -1 would be the wrong
    // expectation.
    if (line->Get("limited") == "0")
        GTEST_SKIP() << "no address-space limit holds here (qemu-user keeps no RLIMIT_AS)";
    EXPECT_EQ(line->Get("status"), GetParam().status);
    bool delivered = false;
    for (const auto& w : run.journal.Of("R", "Write"))
        if (w.Number("code") == 0x66) delivered = true;
    EXPECT_EQ(delivered, GetParam().delivered);
}

// Status 0 also covers control words that are taken but never delivered, hence the separate
// delivered column. 0x200 is a release only as the whole word, so 0x201 is ordinary; 0x1002 is a
// request with source 0 but ordinary with S's own id 0x10.
INSTANTIATE_TEST_SUITE_P(
    Words, PostStatus,
    ::testing::Values(
        StatusRow{"Ordinary", "post cat=0x002 code=0x66 text=a", "0", true},
        StatusRow{"ReleaseBitWithCategory", "post cat=0x201 code=0x66 text=a", "0", true},
        StatusRow{"CancelBitWithSource", "post cat=0x1002 code=0x66 text=a", "0", true},
        StatusRow{"ReleaseWithSourceZero", "post src=0 cat=0x200 code=0x66 text=a", "0", false},
        StatusRow{"RequestWithSourceZero", "post src=0 cat=0x1002 code=0x66 text=a", "0", false},
        StatusRow{"NoMemoryForTheCopy", "nomem cat=0x002 code=0x66", "-1", false},
        StatusRow{"StreamWithoutStart", "post cat=0x001 code=0x01000066 text=a", "3", false},
        StatusRow{"NullEvent", "post event=null", "-2", false},
        StatusRow{"ThroughTheExportedSymbol", "post cat=0x002 code=0x66 text=a via=symbol", "0",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// The copy of 64 MiB is within the room under the heap limit, so that it is
// tried (a larger one is refused with 5 before any allocation), and fails.
TEST_F(Requests, FailedStreamCopyEndsTheStream) {
    // s1 starts the stream, the big copy fails, and s2 carries on without a new start. Its status
    // therefore tells whether the stream outlived the failure.
    AddScripted(
        tree, "S",
        "id 0x10\non Open thread after=200 : post cat=0x001 code=0x01000001 start=1 text=a tag=s1 "
        "; "
        "nomem mib=64 margin=16 cat=0x001 code=0x01000001 tag=big ; "
        "post cat=0x001 code=0x01000001 text=b tag=s2 ; set flag=done\n");
    // The flag is set by the last step of the script, so all three posts are in the journal by
    // then.
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) { return j.Has("S", "Set"); });
    ASSERT_TRUE(run.reached) << run.journal.Text();
    EXPECT_EQ(Tagged(run.journal, "S", "Post", "s1")->Get("status"), "0");
    if (Tagged(run.journal, "S", "Post", "big")->Get("limited") == "0")
        GTEST_SKIP() << "no address-space limit holds here (qemu-user keeps no RLIMIT_AS)";
    EXPECT_EQ(Tagged(run.journal, "S", "Post", "big")->Get("status"), "-1");
    // 3 means not started: the failed copy ended the stream that s1 had opened. Had it stayed
    // open, s2 would have been admitted with 0.
    EXPECT_EQ(Tagged(run.journal, "S", "Post", "s2")->Get("status"), "3");
}

}  // namespace
