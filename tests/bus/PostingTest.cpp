// Posting rules seen from the poster: statuses, control words, payload copies, the stream gate.
#include <thread>
#include <vector>

#include "events/HeapBound.h"
#include "events/PayloadPool.h"
#include "supervision/Scheduler.h"
#include "support/CoreFixture.h"

namespace {

constexpr uint32_t kStream = 0x01000000u;

PluginEvent StreamEvent(uint32_t source, uint8_t start) {
    PluginEvent event = CoreFixture::Event(source, 0x001, kStream | 0x10);
    event.params[PLUGIN_EVENT_STREAM_START] = start;
    return event;
}

using Posting = CoreFixture;

TEST_F(Posting, PayloadIsCopiedAndPosterMayReuseItsBuffer) {
    char buffer[] = "hello";
    PluginEvent event = Event(7, 0x002, 0x5);
    event.payload = buffer;
    event.payloadLength = 5;
    event.size = 0;  // size and version are not checked
    event.version = 7;
    EXPECT_EQ(Post(event), 0);
    buffer[0] = 'J';
    auto events = Taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, "hello");
    EXPECT_NE(events[0].event.payload, static_cast<const void*>(buffer));
    EXPECT_EQ(events[0].event.size, 0u);
    EXPECT_EQ(events[0].event.version, 7u);
}

TEST_F(Posting, DegeneratePayloadsQueueWithoutPayload) {
    char buffer[] = "x";
    PluginEvent withAddress = Event(7, 0x002, 1);
    withAddress.payload = buffer;
    withAddress.payloadLength = 0;
    PluginEvent withLength = Event(7, 0x002, 2);
    withLength.payloadLength = 99;
    EXPECT_EQ(Post(withAddress), 0);
    EXPECT_EQ(Post(withLength), 0);
    auto events = Taken();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.event.payload, nullptr);
        EXPECT_EQ(e.event.payloadLength, 0u);
    }
    EXPECT_EQ(events[0].event.code, 1u);  // queue order is post order
}

TEST_F(Posting, ControlWordsAreWholeWords) {
    // 0x201 and 0x1001 are ordinary events; 0x200 and 0x1000 are never queued.
    EXPECT_EQ(Post(Event(7, 0x201, 1)), 0);
    EXPECT_EQ(Post(Event(7, 0x1001, 2)), 0);
    EXPECT_EQ(Post(Event(7, 0x200, 3)), 0);
    EXPECT_EQ(Post(Event(0, 0x200, 4)), 0);   // release with source 0: still a release
    EXPECT_EQ(Post(Event(0, 0x1000, 5)), 0);  // cancel
    EXPECT_EQ(Post(Event(0, 0x1001, 6)), 0);  // request
    auto events = Taken();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event.code, 1u);
    EXPECT_EQ(events[1].event.code, 2u);
}

TEST_F(Posting, ReplyFromThreadWithoutWaitingEntryIsRefusedAndFreed) {
    char buffer[] = "reply";
    PluginEvent event = Event(7, 0x002, 1);
    event.requestId = 42;
    event.payload = buffer;
    event.payloadLength = 5;
    EXPECT_EQ(Post(event), 1);
    EXPECT_TRUE(Taken().empty());
}

TEST_F(Posting, NullPointersDoNotCrash) {
    EventResult result{12, 1, 77};
    EXPECT_EQ(FlatPluginEvent(nullptr, &result), 0);
    EXPECT_EQ(result.status, EVENT_STATUS_BAD_ARGUMENT);
    PluginEvent event = Event(7, 0x002, 1);
    EXPECT_EQ(FlatPluginEvent(&event, nullptr), 0);
    EXPECT_TRUE(Taken().empty());
}

TEST_F(Posting, NotRunningCoreRefusesAndKeepsNothing) {
    DVRCore idle{wxFileName(wxString(m_dir + "/Other"))};  // never started; now g_pDVRCore
    char buffer[] = "data";
    PluginEvent event = Event(7, 0x002, 1);
    event.payload = buffer;
    event.payloadLength = 4;
    EventResult result{12, 1, 77};
    EXPECT_EQ(FlatPluginEvent(&event, &result), 0);
    EXPECT_EQ(result.status, EVENT_STATUS_NOT_RUNNING);
    EXPECT_EQ(idle.TEST_QueueLength(), 0u);
    idle.Stop();  // Stop without Start: nothing to do
    g_pDVRCore = m_core;
}

TEST_F(Posting, ReleaseNamingTheCoreIsIgnored) {
    void* copy = PayloadAlloc(4);
    ASSERT_NE(copy, nullptr);
    memset(copy, 0, 4);
    m_core->TEST_HoldPayload(copy, 0x80000000u);
    PluginEvent release = Event(0x80000000u, 0x200, 0);
    release.payload = copy;
    EXPECT_EQ(Post(release), 0);
    EXPECT_EQ(m_core->TEST_PayloadHolds(), 1u);
    ASSERT_TRUE(m_core->TEST_ReleaseHold(copy, 0x80000000u));
}

// Stream gate: (event, expected status) steps from a fresh core.
struct GateStep {
    uint32_t source;
    int start;  // streamStart byte
    int repeat;
    int32_t status;
};

void RunGate(CoreFixture& f, std::initializer_list<GateStep> steps) {
    int index = 0;
    for (const GateStep& s : steps) {
        for (int i = 0; i < s.repeat; ++i)
            ASSERT_EQ(f.Post(StreamEvent(s.source, static_cast<uint8_t>(s.start))), s.status)
                << "step " << index << " repetition " << i;
        ++index;
    }
}

TEST_F(Posting, StreamGateCountsFromEachStart) {
    RunGate(*this, {
                       {1, 0, 3, 3},    // no start yet
                       {1, 1, 1, 0},    // start
                       {1, 0, 766, 0},  // 766 admitted
                       {1, 0, 1, 4},    // 767th ends the stream
                       {1, 0, 1, 3},    // then not started
                       {1, 2, 1, 3},    // streamStart 2 is no start
                       {1, 1, 1, 0},    // a new start is admitted
                       {2, 0, 1, 3},    // another source is independent
                       {1, 0, 1, 0},
                       {1, 1, 1, 0},  // a start resets the count
                       {1, 0, 766, 0},
                       {1, 0, 1, 4},
                   });
    // Admitted: start, 766, start, one, start, 766.
    EXPECT_EQ(Taken().size(), 1u + 766 + 1 + 1 + 1 + 766);
}

TEST_F(Posting, GateNeedsBothBits) {
    m_core->TEST_SetThrottling(true);
    EXPECT_EQ(Post(Event(1, 0x001, 0x10)), 0);         // category without code bit
    EXPECT_EQ(Post(Event(1, 0x002, kStream | 1)), 0);  // code bit without category
    EXPECT_EQ(Taken().size(), 2u);
}

TEST_F(Posting, ThrottlingRefusesAndEndsStreams) {
    RunGate(*this, {{1, 1, 1, 0}, {1, 0, 5, 0}});
    m_core->TEST_SetThrottling(true);
    RunGate(*this, {{1, 0, 1, 5}, {1, 1, 1, 5}, {2, 1, 1, 5}});
    m_core->TEST_SetThrottling(false);
    RunGate(*this, {{1, 0, 1, 3}, {2, 0, 1, 3}, {1, 1, 1, 0}});
}

uint64_t g_heap = 0;
uint64_t FakeHeap() { return g_heap; }

// Between two readings of the heap, stream data is refused with 5 once its
// copy would carry the heap past the limit, and its stream ends; other
// events still get their copies. Freed copies make room again. Blocks of
// 256 KiB are beyond the caches, so each one comes from malloc; the case
// runs on a thread of its own, whose share of the bound starts empty.
TEST_F(Posting, StreamDataIsRefusedOnceItsCopyWouldPassTheHeapLimit) {
    std::thread([this] {
        std::vector<char> bytes(256 * 1024, 'x');
        auto stream = [&](uint8_t start, bool payload) {
            PluginEvent e = StreamEvent(1, start);
            e.payload = payload ? bytes.data() : nullptr;
            e.payloadLength = payload ? static_cast<uint32_t>(bytes.size()) : 0;
            return e;
        };
        g_heap = kHeapLimit - (1 << 20);  // Room for three copies, not four.
        HeapBoundRead(&FakeHeap, kHeapLimit);
        HeapBoundPassed();
        EXPECT_EQ(Post(stream(1, true)), 0);
        EXPECT_EQ(Post(stream(0, true)), 0);
        EXPECT_EQ(Post(stream(0, true)), 0);
        EXPECT_EQ(Post(stream(0, true)), 5);
        EXPECT_TRUE(HeapBoundPassed());
        EXPECT_EQ(Post(stream(0, false)), 3) << "the refusal ended the stream";
        EXPECT_EQ(Post(stream(1, false)), 5) << "no start while the bound is reached";
        PluginEvent other = stream(0, true);
        other.categories = 0x002;  // Not stream data.
        EXPECT_EQ(Post(other), 0);
        EXPECT_EQ(Taken().size(), 4u);  // Frees the copies.
        EXPECT_FALSE(HeapBoundReached());
        EXPECT_EQ(Post(stream(1, true)), 0);
        EXPECT_EQ(Taken().size(), 1u);
        HeapBoundLift();
    }).join();
}

}  // namespace
