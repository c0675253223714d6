// The example plugins tested through the harness, as a plugin author tests a plugin: what each
// posts for given inputs, what it logs, and that it holds nothing and leaves nothing running at
// the end.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/HarnessFixture.h"

namespace {

constexpr uint32_t kStreamCode = EVENT_CODE_STREAM | 0x20u;  // The source's, the recorder's.
constexpr size_t kPacketBytes = 7 * 188;

std::string Example(const char* name) { return std::string(ZT_EXAMPLE_DIR) + "/" + name; }

// Loads and opens an example; the test fails when the harness refuses it.
void Start(ZovtarHarness* h, const char* name) {
    ASSERT_EQ(zh_load(h, Example(name).c_str()), ZH_OK) << zh_load_record(h);
    EXPECT_STREQ(zh_load_record(h), "");
    ASSERT_EQ(zh_open(h), 0);
}

// Closes and unloads; nothing may be held, late or left running.
void Stop(ZovtarHarness* h) {
    EXPECT_EQ(zh_close(h), ZH_OK);
    EXPECT_EQ(zh_held_count(h), 0u);
    EXPECT_EQ(zh_unload(h), ZH_OK);
    EXPECT_EQ(zt::Findings(h), "");
}

// Stream packet `n` as the example source fills it.
std::string SourcePacket(uint32_t n) {
    std::string packet(kPacketBytes, '\0');
    for (unsigned j = 0; j < 7; ++j) {
        unsigned char* p = reinterpret_cast<unsigned char*>(&packet[j * 188]);
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        p[3] = static_cast<unsigned char>(0x10u | ((7u * n + j) & 0x0Fu));
        p[4] = static_cast<unsigned char>(n >> 24);
        p[5] = static_cast<unsigned char>(n >> 16);
        p[6] = static_cast<unsigned char>(n >> 8);
        p[7] = static_cast<unsigned char>(n);
        for (unsigned k = 0; k < 180; ++k) p[8 + k] = static_cast<unsigned char>(n + j + k);
    }
    return packet;
}

// The recorder keeps each stream packet, writes it from its thread, releases
// it, and leaves the packets in order in recording.ts of its working folder.
TEST(Examples, RecorderWritesWhatItKeepsAndReleasesIt) {
    zt::PluginTree home;
    ASSERT_EQ(chdir(home.Dir().c_str()), 0);
    zt::Harness h;
    Start(h, "example_recorder.so");
    std::string expected;
    for (uint32_t n = 0; n < 40; ++n) {
        const std::string packet = SourcePacket(n);
        const PluginEvent event = zh_event(0x00010003u, EVENT_CATEGORY_0, kStreamCode,
                                           packet.data(), static_cast<uint32_t>(packet.size()));
        uint32_t kept = 0;
        ASSERT_EQ(zh_deliver(h, &event, &kept), ZH_CALL_WRITE);
        EXPECT_NE(kept, 0u);
        expected += packet;
    }
    // Another code under the same category is not its stream.
    const PluginEvent other = zh_event(0x00010003u, EVENT_CATEGORY_0, kStreamCode + 1, "x", 1);
    EXPECT_EQ(zh_deliver(h, &other, nullptr), ZH_CALL_NONE);
    Stop(h);
    // It posted one release per packet, each naming itself, and nothing else.
    const std::vector<ZhPost> posts = zt::Posts(h);
    EXPECT_EQ(posts.size(), 40u);
    for (const ZhPost& post : posts) {
        EXPECT_EQ(post.event.categories, EVENT_RELEASE);
        EXPECT_EQ(post.event.source, 0x00010004u);
        EXPECT_EQ(post.thread, ZH_THREAD_OWN);
    }
    std::ifstream file(home.Dir() + "/recording.ts", std::ios::binary);
    const std::string recorded((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(recorded.size(), expected.size());
    EXPECT_TRUE(recorded == expected);
    EXPECT_NE(zt::LogLines(h).find("closed " + home.Dir() + "/recording.ts: 40 packets"),
              std::string::npos)
        << zt::LogLines(h);
}

// The source starts its stream, restarts it with the packet refused when the
// core ends it, and stops posting once the core is stopping.
TEST(Examples, SourceRestartsWithThePacketRefused) {
    zt::Harness h;
    // The third post is refused as the core refuses the 768th after a start.
    zh_push_status(h, ZH_STATUS_DECIDE);
    zh_push_status(h, ZH_STATUS_DECIDE);
    zh_push_status(h, EVENT_STATUS_STREAM_ENDED);
    Start(h, "example_source.so");
    zh_wait_posts(h, 6);
    Stop(h);
    const std::vector<ZhPost> posts = zt::Posts(h);
    ASSERT_GE(posts.size(), 6u);
    // Packet numbers and stream starts of the first six posts.
    const uint32_t packets[] = {0, 1, 2, 2, 3, 4};
    const int starts[] = {1, 0, 0, 1, 0, 0};
    const int32_t statuses[] = {0, 0, EVENT_STATUS_STREAM_ENDED, 0, 0, 0};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(posts[i].event.code, kStreamCode) << i;
        EXPECT_EQ(posts[i].event.categories, EVENT_CATEGORY_0) << i;
        EXPECT_EQ(posts[i].event.params[PLUGIN_EVENT_STREAM_START], starts[i]) << i;
        EXPECT_EQ(posts[i].status, statuses[i]) << i;
        EXPECT_EQ(posts[i].thread, ZH_THREAD_OWN) << i;
        EXPECT_TRUE(zt::Text(posts[i]) == SourcePacket(packets[i])) << i;
    }
    // After the stop began, at most one post more, refused as not running.
    for (size_t i = 6; i < posts.size(); ++i)
        if (posts[i].status != EVENT_STATUS_ACCEPTED) {
            EXPECT_EQ(posts[i].status, EVENT_STATUS_NOT_RUNNING);
            EXPECT_EQ(i + 1, posts.size());
        }
    const std::string log = zt::LogLines(h);
    EXPECT_NE(log.find("the core ended the stream (status 4), restarting"), std::string::npos)
        << log;
    EXPECT_NE(log.find(", 1 restarts"), std::string::npos) << log;
}

// The answerer replies to a request in parts from its Read worker, and
// stops at the first reply refused once the request is cancelled.
TEST(Examples, AnswererRepliesInPartsUntilCancelled) {
    zt::Harness h;
    Start(h, "example_answerer.so");
    PluginEvent ask = zh_event(0, EVENT_CATEGORY_7, 0x300, "3", 1);
    ask.requestId = 11;
    ASSERT_EQ(zh_deliver(h, &ask, nullptr), ZH_CALL_READ);
    zh_wait_workers(h);
    std::vector<ZhPost> posts = zt::Posts(h);
    ASSERT_EQ(posts.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(zt::Text(posts[i]), "part " + std::to_string(i + 1) + " of 3");
        EXPECT_EQ(posts[i].event.requestId, 11u);
        EXPECT_EQ(posts[i].event.code, 0x301u);
        EXPECT_EQ(posts[i].worker, 11u);
        EXPECT_EQ(posts[i].status, EVENT_STATUS_ACCEPTED);
    }
    ask = zh_event(0, EVENT_CATEGORY_7, 0x300, "5", 1);
    ask.requestId = 12;
    ASSERT_EQ(zh_deliver(h, &ask, nullptr), ZH_CALL_READ);
    zh_wait_posts(h, 4);
    PluginEvent cancel = zh_event(0, EVENT_CANCEL, 0, nullptr, 0);
    cancel.requestId = 12;
    ASSERT_EQ(zh_deliver(h, &cancel, nullptr), ZH_CALL_CANCEL);
    zh_wait_workers(h);
    Stop(h);
    // Accepted parts, then one refused, then nothing: the worker returned.
    posts = zt::Posts(h);
    size_t accepted = 0;
    while (3 + accepted < posts.size() && posts[3 + accepted].status == EVENT_STATUS_ACCEPTED)
        ++accepted;
    ASSERT_GE(accepted, 1u);
    ASSERT_LT(accepted, 5u) << "the cancel came after the last part";
    ASSERT_EQ(posts.size(), 3 + accepted + 1);
    EXPECT_EQ(posts.back().status, EVENT_STATUS_REPLY_REFUSED);
    const std::string log = zt::LogLines(h);
    EXPECT_NE(log.find("request 12 cancelled (or the core is stopping) after " +
                       std::to_string(accepted) + " of 5 parts"),
              std::string::npos)
        << log;
}

// The asker asks twice in Open, reads the replies given to it, and cancels
// the long request after its third part.
TEST(Examples, AskerAsksReadsAndCancels) {
    zt::Harness h;
    Start(h, "example_asker.so");
    std::vector<ZhPost> posts = zt::Posts(h);
    ASSERT_EQ(posts.size(), 2u);
    const uint32_t requests[] = {1001, 1002};
    const char* parts[] = {"3", "20"};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(posts[i].event.source, 0u);
        EXPECT_EQ(posts[i].event.requestId, requests[i]);
        EXPECT_EQ(posts[i].event.categories, EVENT_CATEGORY_7);
        EXPECT_EQ(posts[i].event.code, 0x300u);
        EXPECT_EQ(zt::Text(posts[i]), parts[i]);
        EXPECT_EQ(posts[i].thread, ZH_THREAD_CALLER);
        EXPECT_EQ(posts[i].status, EVENT_STATUS_ACCEPTED);
    }
    for (uint32_t request : requests)
        for (int part = 1; part <= 3; ++part) {
            const std::string text = "part " + std::to_string(part);
            PluginEvent reply = zh_event(0x00010005u, EVENT_CATEGORY_7, 0x301, text.data(),
                                         static_cast<uint32_t>(text.size()));
            reply.requestId = request;
            ASSERT_EQ(zh_deliver(h, &reply, nullptr), ZH_CALL_WRITE);
        }
    Stop(h);
    posts = zt::Posts(h);
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[2].event.source, 0u);
    EXPECT_EQ(posts[2].event.categories, EVENT_CANCEL);
    EXPECT_EQ(posts[2].event.requestId, 1002u);
    EXPECT_EQ(posts[2].thread, ZH_THREAD_DELIVERY);
    const std::string log = zt::LogLines(h);
    EXPECT_NE(log.find("request 1001 answered: part 3"), std::string::npos) << log;
    EXPECT_NE(log.find("3 parts of request 1001, 3 of request 1002 received"), std::string::npos)
        << log;
}

// The logger prints the core's texts, its memory document and broadcasts,
// keeping nothing and posting nothing.
TEST(Examples, LoggerPrintsWhatItIsGiven) {
    zt::Harness h;
    Start(h, "example_logger.so");
    struct Given {
        uint32_t categories;
        uint32_t code;
        const char* text;
        int call;
        const char* line;
    };
    const Given given[] = {
        {EVENT_CATEGORY_6, EVENT_CODE_CORE_TEXT, "hello", ZH_CALL_WRITE, "core text: hello"},
        {EVENT_CATEGORY_2, EVENT_CODE_CORE_DOCUMENT, "<Memory/>", ZH_CALL_WRITE,
         "memory document: <Memory/>"},
        {EVENT_BROADCAST_ALL, 0, "<Status/>", ZH_CALL_IOCTL_ALL, "broadcast (IOCTL 3): <Status/>"},
        {EVENT_BROADCAST_OTHERS, 0, "<Core/>", ZH_CALL_IOCTL_OTHERS,
         "broadcast (IOCTL 2): <Core/>"},
        {EVENT_CATEGORY_1, EVENT_CODE_CORE_TEXT, "unseen", ZH_CALL_NONE, nullptr},
    };
    for (const Given& g : given) {
        const PluginEvent event = zh_event(ZOVTAR_CORE_ID, g.categories, g.code, g.text,
                                           static_cast<uint32_t>(strlen(g.text)));
        uint32_t kept = 1;
        EXPECT_EQ(zh_deliver(h, &event, &kept), g.call) << g.text;
        EXPECT_EQ(kept, 0u);
        if (g.line) {
            EXPECT_NE(zt::LogLines(h).find(g.line), std::string::npos) << zt::LogLines(h);
        }
    }
    Stop(h);
    EXPECT_EQ(zh_post_count(h), 0u);
    EXPECT_EQ(zt::LogLines(h).find("unseen"), std::string::npos);
}

}  // namespace
