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

}  // namespace
