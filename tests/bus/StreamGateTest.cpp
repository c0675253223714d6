// The stream gate on its own: admission by count since the last start, per source, and throttling.
#include <gtest/gtest.h>

#include "events/StreamGate.h"
#include "plugin/zovtar_plugin.h"

namespace {

// After one start, the status of the n-th non-start event of that source.
struct Nth {
    uint32_t n;
    int32_t status;
};

class StreamGateCount : public ::testing::TestWithParam<Nth> {};

TEST_P(StreamGateCount, OfTheNthEventAfterAStart) {
    StreamGate gate;
    ASSERT_EQ(gate.Admit(7, true, false), EVENT_STATUS_ACCEPTED);
    int32_t status = EVENT_STATUS_ACCEPTED;
    for (uint32_t i = 1; i <= GetParam().n; ++i) status = gate.Admit(7, false, false);
    EXPECT_EQ(status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Boundary, StreamGateCount,
                         ::testing::Values(Nth{1, EVENT_STATUS_ACCEPTED},
                                           Nth{765, EVENT_STATUS_ACCEPTED},
                                           Nth{766, EVENT_STATUS_ACCEPTED},
                                           Nth{767, EVENT_STATUS_STREAM_ENDED},
                                           Nth{768, EVENT_STATUS_STREAM_NOT_STARTED}),
                         [](const auto& info) { return "Event" + std::to_string(info.param.n); });

TEST(StreamGate, NeedsAStartAndCountsEachSourceFromItsOwnStart) {
    StreamGate gate;
    EXPECT_EQ(gate.Admit(1, false, false), EVENT_STATUS_STREAM_NOT_STARTED);
    EXPECT_EQ(gate.Admit(1, true, false), EVENT_STATUS_ACCEPTED);
    for (uint32_t i = 0; i < StreamGate::kAdmittedAfterStart; ++i)
        ASSERT_EQ(gate.Admit(1, false, false), EVENT_STATUS_ACCEPTED);
    // Another source is unaffected by the first one's count.
    EXPECT_EQ(gate.Admit(2, true, false), EVENT_STATUS_ACCEPTED);
    EXPECT_EQ(gate.Admit(2, false, false), EVENT_STATUS_ACCEPTED);
    // A new start of the first restarts its count.
    EXPECT_EQ(gate.Admit(1, true, false), EVENT_STATUS_ACCEPTED);
    EXPECT_EQ(gate.Admit(1, false, false), EVENT_STATUS_ACCEPTED);
    EXPECT_EQ(gate.OpenStreams(), 2u);
    gate.Drop(2);
    EXPECT_EQ(gate.Admit(2, false, false), EVENT_STATUS_STREAM_NOT_STARTED);
    EXPECT_EQ(gate.OpenStreams(), 1u);
}

TEST(StreamGate, ThrottlingRefusesStartsAndDataAndEndsTheStream) {
    StreamGate gate;
    ASSERT_EQ(gate.Admit(1, true, false), EVENT_STATUS_ACCEPTED);
    EXPECT_EQ(gate.Admit(1, false, true), EVENT_STATUS_THROTTLED);
    EXPECT_EQ(gate.Admit(1, false, false), EVENT_STATUS_STREAM_NOT_STARTED);
    EXPECT_EQ(gate.Admit(1, true, true), EVENT_STATUS_THROTTLED);
    EXPECT_EQ(gate.OpenStreams(), 0u);
    // Not started takes precedence over throttled.
    EXPECT_EQ(gate.Admit(1, false, true), EVENT_STATUS_STREAM_NOT_STARTED);
}

// The log's counts: refusals with 5 per source, whether the gate refused
// (throttling on, starts too) or posting did after it (no room in the heap
// bound); refusals for another reason are not counted.
TEST(StreamGate, CountsTheThrottledPostsOfEachSource) {
    StreamGate gate;
    ASSERT_EQ(gate.Admit(1, true, false), EVENT_STATUS_ACCEPTED);
    EXPECT_EQ(gate.Admit(1, false, true), EVENT_STATUS_THROTTLED);
    EXPECT_EQ(gate.Admit(1, true, true), EVENT_STATUS_THROTTLED);
    EXPECT_EQ(gate.Admit(1, false, true), EVENT_STATUS_STREAM_NOT_STARTED);
    EXPECT_EQ(gate.Admit(2, true, true), EVENT_STATUS_THROTTLED);
    ASSERT_EQ(gate.Admit(3, true, false), EVENT_STATUS_ACCEPTED);
    gate.RefuseThrottled(3);
    EXPECT_EQ(gate.Admit(3, false, false), EVENT_STATUS_STREAM_NOT_STARTED) << "stream ended";
    using Counts = std::vector<std::pair<uint32_t, uint64_t>>;
    EXPECT_EQ(gate.TakeThrottled(), (Counts{{1, 2}, {2, 1}, {3, 1}}));
    EXPECT_EQ(gate.TakeThrottled(), Counts{});
    EXPECT_EQ(gate.Admit(2, true, true), EVENT_STATUS_THROTTLED);
    EXPECT_EQ(gate.TakeThrottled(), (Counts{{2, 1}}));
}

// What the top shows per source: every refused post by its status, from
// the gate's own refusals and from the posting's after admission.
TEST(StreamGate, KeepsTheRefusalsOfEachSourceByStatus) {
    StreamGate gate;
    EXPECT_EQ(gate.Admit(1, false, false), EVENT_STATUS_STREAM_NOT_STARTED);
    ASSERT_EQ(gate.Admit(1, true, false), EVENT_STATUS_ACCEPTED);
    for (uint32_t i = 0; i < StreamGate::kAdmittedAfterStart; ++i)
        ASSERT_EQ(gate.Admit(1, false, false), EVENT_STATUS_ACCEPTED);
    EXPECT_EQ(gate.Admit(1, false, false), EVENT_STATUS_STREAM_ENDED);
    EXPECT_EQ(gate.Admit(2, true, true), EVENT_STATUS_THROTTLED);
    ASSERT_EQ(gate.Admit(2, true, false), EVENT_STATUS_ACCEPTED);
    gate.RefuseThrottled(2);
    ASSERT_EQ(gate.Admit(2, true, false), EVENT_STATUS_ACCEPTED);
    gate.Drop(2);  // Its copy found no memory.
    const std::vector<StreamGate::Refused> refused = gate.Refusals();
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].source, 1u);
    EXPECT_EQ(std::vector<uint64_t>(refused[0].byStatus, refused[0].byStatus + 4),
              (std::vector<uint64_t>{1, 1, 0, 0}));
    EXPECT_EQ(refused[1].source, 2u);
    EXPECT_EQ(std::vector<uint64_t>(refused[1].byStatus, refused[1].byStatus + 4),
              (std::vector<uint64_t>{0, 0, 2, 1}));
    // Taking the log's counts leaves these as they are.
    gate.TakeThrottled();
    EXPECT_EQ(gate.Refusals()[1].byStatus[2], 2u);
}

// Room for a fixed number of sources: the ones beyond are not counted, and
// counting never allocates.
TEST(StreamGate, CountsTheRefusalsOfTheFirstSourcesOnly) {
    StreamGate gate;
    for (uint32_t source = 1; source <= StreamGate::kRefusedSources + 3; ++source)
        EXPECT_EQ(gate.Admit(source, false, false), EVENT_STATUS_STREAM_NOT_STARTED);
    const std::vector<StreamGate::Refused> refused = gate.Refusals();
    ASSERT_EQ(refused.size(), StreamGate::kRefusedSources);
    EXPECT_EQ(refused.back().source, StreamGate::kRefusedSources);
}

}  // namespace
