// Posting when memory runs out: each allocation of a post made to fail in turn, once and
// for good, until the post succeeds. A post either succeeds or reports no memory, queues
// nothing then, ends the stream it was counted in, and the core serves the next post.
// Leaks of the failed posts are found by the leak check of the AddressSanitizer build.
#include <algorithm>
#include <sstream>
#include <thread>

#include "nomem/FailingAlloc.h"
#include "support/CoreFixture.h"

namespace {

constexpr uint32_t kStream = 0x01000000u;

struct Case {
    const char* name;
    uint32_t source, categories, code;
    uint32_t length;    // payload bytes; 0: none
    int start;          // streamStart byte, -1: not stream data
    bool streamBefore;  // the source's stream was started before the post
};

const Case kCases[] = {
    {"no payload", 7, 0x002, 0x5, 0, -1, false},
    {"small payload (node in its block)", 7, 0x002, 0x5, 40, -1, false},
    {"payload filling its block (node apart)", 7, 0x002, 0x5, 1536, -1, false},
    {"large payload", 7, 0x002, 0x5, 300000, -1, false},
    {"stream start", 9, 0x001, kStream | 0x10, 188, 1, false},
    {"stream data", 9, 0x001, kStream | 0x10, 188, 0, true},
    {"cancel", 0, 0x1000, 0, 0, -1, false},
    {"reply without a worker", 7, 0x002, 0x5, 16, -1, false},
};

struct Attempt {
    unsigned n;
    bool persistent;
    int32_t status;
    bool threw;
    std::vector<zt::Allocation> allocations;
};

// Posts `event` through the exported entry from a thread of its own (its
// first post), with the n-th allocation of that thread failing.
Attempt PostFailing(PluginEvent event, unsigned n, bool persistent) {
    Attempt a{n, persistent, 12345, false, {}};
    std::thread poster([&] {
        EventResult result = ZOVTAR_EVENT_RESULT_INIT;
        result.status = 12345;
        zt::ArmAllocationFailure(n, persistent);
        try {
            FlatPluginEvent(&event, &result);
        } catch (...) {
            a.threw = true;
        }
        a.allocations = zt::DisarmAllocationFailure();
        a.status = result.status;
    });
    poster.join();
    return a;
}

std::string Describe(const std::vector<zt::Allocation>& allocations) {
    std::ostringstream out;
    for (size_t i = 0; i < allocations.size(); ++i)
        out << (i ? ", " : "") << "#" << i + 1 << " " << allocations[i].kind << "("
            << allocations[i].size << ")" << (allocations[i].failed ? " FAILED" : "");
    return out.str();
}

using PostingNoMemory = CoreFixture;

TEST_F(PostingNoMemory, EveryAllocationFailsInTurn) {
    std::ostringstream table;
    table << "case | n | mode | status | stream after | allocations of the post\n";
    std::vector<char> bytes(300000, 'x');
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PluginEvent event = Event(c.source, c.categories, c.code);
        if (c.length) {
            event.payload = bytes.data();
            event.payloadLength = c.length;
        }
        if (c.categories == 0x002 && c.length == 16) event.requestId = 4;
        if (c.start >= 0) event.params[PLUGIN_EVENT_STREAM_START] = static_cast<uint8_t>(c.start);
        PluginEvent data = Event(c.source, 0x001, kStream | 0x10);  // the stream's next post
        for (bool persistent : {false, true}) {
            for (unsigned n = 1;; ++n) {
                if (c.streamBefore) {
                    PluginEvent start = data;
                    start.params[PLUGIN_EVENT_STREAM_START] = 1;
                    ASSERT_EQ(Post(start), 0);
                    ASSERT_EQ(Taken().size(), 1u);
                }
                Attempt a = PostFailing(event, n, persistent);
                const bool failed = std::any_of(a.allocations.begin(), a.allocations.end(),
                                                [](const zt::Allocation& x) { return x.failed; });
                auto queued = Taken();
                std::string stream = "-";
                int32_t next = 0;
                if (c.start >= 0) {
                    next = Post(data);
                    stream = next == 0 ? "open" : "ended (" + std::to_string(next) + ")";
                    Taken();
                    // Leave the source without a stream for the next round.
                    PluginEvent end = data;
                    for (int i = 0; i < 800 && Post(end) == 0; ++i) {
                    }
                    Taken();
                }
                table << c.name << " | " << n << " | " << (persistent ? "from n on" : "once")
                      << " | " << (a.threw ? "threw" : std::to_string(a.status)) << " | " << stream
                      << " | " << Describe(a.allocations) << "\n";
                EXPECT_FALSE(a.threw) << "an exception left FlatPluginEvent";
                if (!failed) {
                    // Nothing failed: the post went through as without the test.
                    const int32_t expected = c.source == 0 ? 0 : event.requestId ? 1 : 0;
                    EXPECT_EQ(a.status, expected);
                    EXPECT_EQ(queued.size(), expected == 0 && c.source != 0 ? 1u : 0u);
                    if (c.start >= 0) {
                        EXPECT_EQ(next, 0);
                    }
                    break;
                }
                // A failed allocation: the post reports no memory and leaves
                // nothing queued and its stream ended, or it did without the
                // allocation (the post mark) and went through whole.
                const int32_t through = c.source == 0 ? 0 : event.requestId ? 1 : 0;
                EXPECT_TRUE(a.status == EVENT_STATUS_NO_MEMORY || a.status == through) << a.status;
                if (a.status == EVENT_STATUS_NO_MEMORY) {
                    EXPECT_TRUE(queued.empty());
                    if (c.start >= 0) {
                        EXPECT_EQ(next, EVENT_STATUS_STREAM_NOT_STARTED);
                    }
                } else {
                    EXPECT_EQ(queued.size(), through == 0 && c.source != 0 ? 1u : 0u);
                }
                ASSERT_LT(n, 40u) << "the post never got through";
            }
        }
    }
    // The core still serves: a plain post is queued whole.
    char text[] = "after";
    PluginEvent last = Event(7, 0x002, 0x6);
    last.payload = text;
    last.payloadLength = 5;
    EXPECT_EQ(Post(last), 0);
    auto queued = Taken();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].payload, "after");
    std::cout << table.str();
    if (HasFailure()) ADD_FAILURE() << table.str();
}

}  // namespace
