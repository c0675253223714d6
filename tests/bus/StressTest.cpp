// Many posting threads, keep and release storms and requests racing cancels in one
// real core; run under the sanitizer builds, where a leak, double free or race fails it.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "host/Scripted.h"
#include "support/Isolation.h"
#include "support/Zovtar.h"

namespace {

using zt::AddScripted;
using zt::Exited;
using zt::Journal;

long long Count(const zt::JournalLine& line, const std::string& status) {
    // counts=0:760,4:1 -> the number after "status:".
    const std::string counts = "," + line.Get("counts");
    auto at = counts.find("," + status + ":");
    if (at == std::string::npos) return 0;
    return std::stoll(counts.substr(at + status.size() + 2));
}

TEST(Stress, PostsKeepsReleasesAndRequestsTogether) {
    ZT_REQUIRE_ISOLATION();
    zt::InstallTree tree;
    AddScripted(tree, "P",
                "id 0x10\nquiet Write\n"
                "on Open thread after=100 : stress threads=8 posts=1500 cat=0x002 code=0x1 "
                "fill=1316 tag=s\n");
    AddScripted(
        tree, "Q",
        "id 0x11\n"
        "on Open thread after=100 : request req=9 cat=0x002 code=0x5 fill=16 repeat=150 tag=rq\n"
        "on Open thread after=100 : cancel req=9 repeat=150 tag=cx\n");
    AddScripted(tree, "R",
                "id 0x20\nreadEvents 1\nmask1 0x5\nquiet Read\n"
                "on Read req=9 : post req=request cat=0x008 code=0x9 fill=64 repeat=3 "
                "journal=summary tag=rep\n");
    // K1 keeps and lets go again from inside its Write; K2 keeps everything
    // until it is closed; K3 only reads.
    AddScripted(tree, "K1",
                "id 0x30\nwriteEvents 1\nmask1 0x1\nmask3 0x9\nquiet Write\n"
                "on Write : keep ; release tag=k1\n");
    AddScripted(tree, "K2",
                "id 0x31\nwriteEvents 1\nmask1 0x1\nmask3 0x9\nquiet Write\n"
                "on Write : keep\non Close : release which=kept tag=k2\n");
    AddScripted(tree, "K3", "id 0x32\nwriteEvents 1\nmask1 0x1\nquiet Write\n");
    // R's workers wait on their reply slots while delivery lags behind the
    // posters, which under a sanitizer can outlast the stall watch's bound:
    // its notices are not what this run looks at, and are left out.
    zt::RunOptions options = zt::Options(tree);
    options.env.emplace_back("ZOVTAR_STALL_NOTICE_SECONDS", "86400");
    zt::CoreRun run = zt::RunCore(
        tree, options,
        [](const Journal& j) { return j.Has("P", "Stress") && j.Of("Q", "Posts").size() == 2; },
        std::chrono::milliseconds(120000));
    ASSERT_TRUE(run.reached) << run.journal.Text().substr(0, 4000);
    ASSERT_EQ(run.status, Exited(0)) << run.stderrText;
    auto stress = run.journal.Of("P", "Stress");
    ASSERT_EQ(stress.size(), 1u);
    EXPECT_EQ(Count(stress[0], "0"), 8 * 1500) << stress[0].raw;
    for (const auto& line : run.journal.Of("R", "Posts")) {
        // Replies are accepted or refused (cancelled, or refused at the stop).
        EXPECT_EQ(Count(line, "0") + Count(line, "1"), 3) << line.raw;
    }
    // Nothing is logged but the plugin folder's record.
    const std::string folderRecord =
        "plugin folder " + tree.Path("plugins") + ": 6 loaded, 0 refused\n";
    EXPECT_EQ(std::count(run.stderrText.begin(), run.stderrText.end(), '\n'), 1) << run.stderrText;
    EXPECT_TRUE(run.stderrText.ends_with(folderRecord)) << run.stderrText;
}

}  // namespace
