// Replay of a capture into a plugin: a capture written here byte by byte in the documented
// little-endian format, what of it reaches the scripted plugin and how, and the files refused.
#include <stdint.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/zovtar_capture.h"
#include "harness/HarnessFixture.h"

namespace {

using zt::Field;

constexpr ModuleId kPlugin = 0x00770008u;

// A capture file built in memory, as zovtar-monitor --record writes one.
class Capture {
public:
    explicit Capture(uint32_t version = ZOVTAR_CAPTURE_VERSION) : m_bytes(40, 0) {
        memcpy(m_bytes.data(), ZOVTAR_CAPTURE_MAGIC, ZOVTAR_CAPTURE_MAGIC_LENGTH);
        zovtar_capture_put32(&m_bytes[8], version);
        zovtar_capture_put32(&m_bytes[12], 40);
        zovtar_capture_put32(&m_bytes[16], 64);
        zovtar_capture_put32(&m_bytes[20], 4);  // Snap length: payloads cut at 4 bytes.
        zovtar_capture_put64(&m_bytes[24], 1000);
    }

    struct Fields {
        uint16_t kind;
        uint8_t via = ZOVTAR_CAPTURE_VIA_WRITE;
        uint64_t timeNs = 0;
        uint32_t source = 0, requestId = 0, categories = 0, code = 0;
        std::string data = {};       // Payload bytes in the record.
        uint32_t payloadLength = 0;  // The event's own; 0: data's.
        bool params = false;         // With params: byte 18 set (a stream start).
        uint32_t count = 0;
    };

    void Add(const Fields& f) {
        const size_t paramsLength = f.params ? ZOVTAR_CAPTURE_PARAMS : 0;
        const size_t length = (64 + paramsLength + f.data.size() + 7) / 8 * 8;
        std::vector<uint8_t> r(length, 0);
        zovtar_capture_put32(&r[0], static_cast<uint32_t>(length));
        zovtar_capture_put16(&r[4], f.kind);
        r[6] = f.via;
        zovtar_capture_put64(&r[8], f.timeNs);
        zovtar_capture_put32(&r[16], f.source);
        zovtar_capture_put32(&r[20], f.requestId);
        zovtar_capture_put32(&r[24], f.categories);
        zovtar_capture_put32(&r[28], f.code);
        zovtar_capture_put32(
            &r[32], f.payloadLength ? f.payloadLength : static_cast<uint32_t>(f.data.size()));
        zovtar_capture_put32(&r[36], static_cast<uint32_t>(f.data.size()));
        zovtar_capture_put32(&r[40], static_cast<uint32_t>(paramsLength));
        zovtar_capture_put32(&r[44], f.count);
        if (f.params) r[64 + PLUGIN_EVENT_STREAM_START] = 1;
        memcpy(&r[64 + paramsLength], f.data.data(), f.data.size());
        m_bytes.insert(m_bytes.end(), r.begin(), r.end());
    }
    // Drops the last `count` bytes: a record cut short.
    void Cut(size_t count) { m_bytes.resize(m_bytes.size() - count); }
    void Poke(size_t offset, uint8_t value) { m_bytes[offset] = value; }

    std::string Write(const zt::PluginTree& tree) const {
        const std::string path = tree.Dir() + "/capture.zvc";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(m_bytes.data()),
                   static_cast<std::streamsize>(m_bytes.size()));
        return path;
    }

private:
    std::vector<uint8_t> m_bytes;
};

// The plugin takes code 0x42 under category 0x002 and the stream code
// 0x01000000 under category 0x001 by Write, and requests of code 0x300.
const char* const kScript =
    "id 0x00770008\nmask0 0x02000000\nmask1 0x42\nmask7 0x300\nwriteEvents 1\nreadEvents 1\n"
    "on Write code=0x42: post cat=0x002 code=0x44\n";

TEST(Replay, DeliversEachKindAsTheCoreDid) {
    zt::PluginTree tree;
    const std::string path = tree.AddScripted("p", kScript);
    Capture capture;
    capture.Add({.kind = ZOVTAR_CAPTURE_EVENT,
                 .timeNs = 2000,
                 .source = 0x00770009u,
                 .categories = EVENT_CATEGORY_1,
                 .code = 0x42,
                 .data = "abcd",
                 .payloadLength = 10});
    capture.Add({.kind = ZOVTAR_CAPTURE_PACKET,
                 .timeNs = 3000,
                 .source = 0x00770009u,
                 .categories = EVENT_CATEGORY_0,
                 .code = EVENT_CODE_STREAM,
                 .data = "G",
                 .params = true});
    capture.Add({.kind = ZOVTAR_CAPTURE_STREAM, .source = 0x00770009u, .count = 250});
    capture.Add({.kind = ZOVTAR_CAPTURE_EVENT,
                 .via = ZOVTAR_CAPTURE_VIA_BROADCAST_ALL,
                 .categories = EVENT_BROADCAST_ALL,
                 .data = "<S/>"});
    capture.Add({.kind = ZOVTAR_CAPTURE_EVENT,
                 .source = kPlugin,
                 .categories = EVENT_CATEGORY_1,
                 .code = 0x42,
                 .data = "mine"});
    capture.Add({.kind = ZOVTAR_CAPTURE_DROPPED, .count = 7});
    capture.Add({.kind = ZOVTAR_CAPTURE_REQUEST,
                 .requestId = 31,
                 .categories = EVENT_CATEGORY_7,
                 .code = 0x300,
                 .data = "q"});
    capture.Add({.kind = ZOVTAR_CAPTURE_CANCEL, .requestId = 31});
    capture.Add({.kind = 99, .data = "later"});  // A kind of a later version.
    capture.Add({.kind = ZOVTAR_CAPTURE_EVENT,
                 .source = 0x00770009u,
                 .categories = EVENT_CATEGORY_1,
                 .code = 0x42,
                 .data = "gone"});
    capture.Cut(8);  // The writer did not finish the last record.
    zt::Harness h;
    ASSERT_EQ(zh_load(h, path.c_str()), ZH_OK) << zh_load_record(h);
    ASSERT_EQ(zh_open(h), 0);
    zh_wait_workers(h);  // The start-up Read first, so that the journal's order is set.
    ZhReplay report;
    ASSERT_EQ(zh_replay(h, capture.Write(tree).c_str(), &report), ZH_OK) << report.error;
    zh_wait_workers(h);
    zh_drain(h);
    EXPECT_EQ(report.records, 9u);
    EXPECT_EQ(report.delivered, 5u);  // Event, packet, broadcast, request, cancel.
    EXPECT_EQ(report.own, 1u);
    EXPECT_EQ(report.skipped, 3u);  // Summary, drop count, unknown kind.
    EXPECT_EQ(report.cut, 1u);
    EXPECT_EQ(report.dropped, 7u);
    EXPECT_EQ(report.truncated, 1);
    EXPECT_NE(std::string(report.error).find("is cut short"), std::string::npos) << report.error;

    const std::vector<std::string> writes = tree.Journal("Write");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(Field(writes[0], "code"), "0x00000042");
    EXPECT_EQ(Field(writes[0], "source"), "0x00770009");
    EXPECT_EQ(Field(writes[0], "data"), "61626364");  // What the capture kept.
    EXPECT_EQ(Field(writes[1], "code"), "0x01000000");
    EXPECT_EQ(Field(writes[1], "params").substr(2 * PLUGIN_EVENT_STREAM_START, 2), "01");
    const std::vector<std::string> ioctls = tree.Journal("IOCTL");
    ASSERT_EQ(ioctls.size(), 1u);
    EXPECT_EQ(Field(ioctls[0], "code"), "3");
    const std::vector<std::string> reads = tree.Journal("Read");
    ASSERT_EQ(reads.size(), 2u);  // The start-up Read, and the request's.
    EXPECT_EQ(Field(reads[1], "requestId"), "31");
    // The plugin's post in its Write carries the capture's time.
    ASSERT_EQ(zh_post_count(h), 1u);
    EXPECT_EQ(zh_post_at(h, 0)->time, 2000u);
    EXPECT_EQ(zh_close(h), ZH_OK);
    EXPECT_EQ(zh_unload(h), ZH_OK);
    EXPECT_EQ(zt::Findings(h), "");
}

struct RefusedCase {
    const char* name;
    uint32_t version;
    size_t pokeAt;  // 0: nothing changed.
    uint8_t value;
    const char* error;
};

class ReplayRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ReplayRefuses, AFileThatIsNoCaptureOfThisVersion) {
    const RefusedCase& c = GetParam();
    zt::PluginTree tree;
    const std::string path = tree.AddScripted("p", kScript);
    Capture capture(c.version);
    capture.Add({.kind = ZOVTAR_CAPTURE_EVENT,
                 .source = 0x00770009u,
                 .categories = EVENT_CATEGORY_1,
                 .code = 0x42,
                 .data = "abcd"});
    if (c.pokeAt) capture.Poke(c.pokeAt, c.value);
    zt::Harness h;
    ASSERT_EQ(zh_load(h, path.c_str()), ZH_OK);
    ZhReplay report;
    EXPECT_EQ(zh_replay(h, capture.Write(tree).c_str(), &report), ZH_MISUSE);  // Not open.
    ASSERT_EQ(zh_open(h), 0);
    EXPECT_EQ(zh_replay(h, capture.Write(tree).c_str(), &report), ZH_REFUSED);
    EXPECT_NE(std::string(report.error).find(c.error), std::string::npos) << report.error;
    EXPECT_EQ(report.delivered, 0u);
    EXPECT_TRUE(tree.Journal("Write").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayRefuses,
    ::testing::Values(RefusedCase{"otherVersion", 2, 0, 0, "a capture of version 2"},
                      RefusedCase{"textModeCopy", ZOVTAR_CAPTURE_VERSION, 4, '\n',
                                  "is not a capture of the bus"},
                      RefusedCase{"shortRecordHeader", ZOVTAR_CAPTURE_VERSION, 16, 32,
                                  "shorter than the format's"},
                      RefusedCase{"recordShorterThanItsHeader", ZOVTAR_CAPTURE_VERSION, 40, 16,
                                  "shorter than its header"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

}  // namespace
