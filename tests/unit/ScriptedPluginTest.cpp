// The scripted test plugin, loaded into this process and called directly,
// with a host of the test's own standing in for the core: the scripts and
// journal lines that the process-level tests rely on.
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Sanitizers.h"
#include "plugin/zovtar_plugin.h"
#include "support/InstallTree.h"

namespace {

namespace fs = std::filesystem;

// ---- The host: records every post, answers with a chosen status -----------

struct Posted {
    // Set when the plugin passed a null event; `event` and `bytes` then keep their empty defaults.
    bool eventNull = false;
    // A shallow copy: its payload pointer is the plugin's own, so tests compare the address and
    // take the contents from `bytes`.
    PluginEvent event{};
    std::vector<uint8_t> bytes;  // the payload's first bytes, copied as the core would
};

// Scripts can post from several threads at once, so the list is touched only under this lock.
std::mutex g_postsLock;
std::vector<Posted> g_posts;  // guarded by g_postsLock
// Status that HostPost reports for a post it can accept. It is atomic because a test sets it on
// its own thread while plugin threads may be posting.
std::atomic<int32_t> g_status{0};

// Stands in for the core's post function, with C linkage to fit the descriptor's function pointer.
// Every call leaves one record, even a null event or a payload that could not be copied. The
// outcome travels in result->status, while the return value stays 0, so the journal's `status` and
// `ret` can be checked apart.
extern "C" int32_t HostPost(const PluginEvent* event, EventResult* result) {
    Posted p;
    int32_t status = g_status.load();
    if (!event) {
        p.eventNull = true;
        status = EVENT_STATUS_BAD_ARGUMENT;
    } else {
        p.event = *event;
        // A null payload with a non-zero length, as `ptr=null len=10` posts it, is recorded but
        // not read.
        if (event->payload && event->payloadLength) {
            // Copy like the core does, so that a lowered address-space limit bites.
            void* copy = malloc(event->payloadLength);
            if (!copy) {
                status = EVENT_STATUS_NO_MEMORY;
            } else {
                memcpy(copy, event->payload, event->payloadLength);
                const uint8_t* b = static_cast<const uint8_t*>(copy);
                // At most 64 bytes are kept per post, which is enough for the comparisons here and
                // keeps large payloads from piling up in g_posts.
                p.bytes.assign(b, b + std::min<uint32_t>(event->payloadLength, 64));
                free(copy);
            }
        }
    }
    {
        // Taken only for the append, so that the allocation and copying above run in parallel when
        // several threads post.
        std::lock_guard<std::mutex> lock(g_postsLock);
        g_posts.push_back(std::move(p));
    }
    // `post result=null` passes no block, and then the status goes nowhere.
    if (result) result->status = status;
    return 0;
}

// Returns a copy made under the lock, so a test can walk it without holding the lock while plugin
// threads post.
std::vector<Posted> Posts() {
    std::lock_guard<std::mutex> lock(g_postsLock);
    return g_posts;
}

std::vector<uint8_t> Bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// ---- Journal lines ----------------------------------------------------------

struct Line {
    std::string name, kind;
    std::map<std::string, std::string> fields;
    std::string Get(const std::string& key) const {
        auto it = fields.find(key);
        return it == fields.end() ? "<none>" : it->second;
    }
};

// Two lowercase digits per byte in memory order, high half first, as the journal prints blocks and
// data: "abc" becomes "616263".
std::string Hex(const void* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The 32-bit FNV-1a hash, computed here independently of the plugin to check its default id. The
// unsigned char keeps bytes above 0x7F from being sign-extended, and the product wraps modulo 2^32
// as the hash requires.
uint32_t Fnv1a(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

// ---- Fixture ----------------------------------------------------------------

class ScriptedPlugin : public testing::Test {
protected:
    // Gives each test its own directory tree, so scripts, journals and flags of different tests
    // cannot mix. The recorded posts and the status are globals that outlive the fixture, hence
    // the reset.
    void SetUp() override {
        char templ[] = "/tmp/zt-script-XXXXXX";
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a string literal.
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_tree = templ;
        fs::create_directories(m_tree + "/plugins");
        fs::create_directories(m_tree + "/scripts");
        std::lock_guard<std::mutex> lock(g_postsLock);
        g_posts.clear();
        g_status = 0;
    }

    void TearDown() override {
        // Closed before the tree goes, because closing can still write to the journal there, as
        // RefusedCopyCleansUpWhenReleased shows. The handle is null if Attach did not get that far
        // or the test closed the library itself.
        if (m_handle) dlclose(m_handle);
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing out of TearDown.
        fs::remove_all(m_tree, ec);
    }

    // Replaces the script of the plugin named m_name. The temporary stream is closed at the end of
    // the statement, so the text is on disk on return. Tests call this before Load, whose journal
    // line already counts the script's errors.
    void Script(const std::string& text) {
        std::ofstream(m_tree + "/scripts/" + m_name + ".conf") << text;
    }

    // Copies the built library in as plugins/<name>.so and opens it.
    void Attach(const std::string& library = "zt_test_plugin.so") {
        const std::string dir = zt::RequiredEnv("ZOVTAR_PLUGIN_DIR");
        ASSERT_FALSE(dir.empty());
        const std::string path = m_tree + "/plugins/" + m_name + ".so";
        // copy_file throws if the target exists, so a test can attach once per m_name. The copy is
        // a file of its own, so the dynamic loader gives it fresh globals instead of reusing a
        // library that is already loaded.
        fs::copy_file(dir + "/" + library, path);
        m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << dlerror();
    }

    // Looks the entry up by name on each call, as exported, and passes both blocks through
    // untouched.
    int32_t Call(const char* entry, const void* request, void* reply) {
        void* sym = dlsym(m_handle, entry);
        EXPECT_NE(sym, nullptr) << entry;
        // A value that no script here returns, so a missing entry also fails the caller's
        // comparison instead of crashing on a null call.
        if (!sym) return -12345;
        PluginEntry fn;
        // dlsym returns an object pointer; copying its bytes avoids a cast to a function pointer,
        // which the language supports only conditionally.
        memcpy(&fn, &sym, sizeof fn);
        return fn(request, reply);
    }

    // Load with the blocks the core would pass.
    int32_t Load(PluginDescriptor* d) {
        // Kept in a member so that the block outlives the call: the first test dumps its bytes
        // after Load has returned. Its own address serves as the opaque core pointer.
        m_host = HostDescriptor ZOVTAR_HOST_DESCRIPTOR_INIT(&m_host, HostPost);
        *d = PluginDescriptor ZOVTAR_PLUGIN_DESCRIPTOR_INIT;
        return Call("Load", &m_host, d);
    }

    // For tests that do not look at the descriptor, which is dropped when this returns.
    int32_t Load() {
        PluginDescriptor d;
        return Load(&d);
    }

    // One pair of buffers sized for Open, 20 and 16 bytes, serves all three entries, so the size
    // words stay 20 and 16 for Close and Unload too.
    int32_t Simple(const char* entry) {
        // Open, Close and Unload blocks are all "size, version, zero words".
        uint32_t request[5] = {20, 1, 0, 0, 0}, reply[4] = {16, 1, 0, 0};
        return Call(entry, request, reply);
    }

    // Calls Write with a freshly initialised reply, so a keep word left by an earlier call cannot
    // show through when a test reuses its WriteReply.
    int32_t Write(uint32_t code, const void* payload, uint32_t length, WriteReply* reply,
                  uint32_t categories = EVENT_CATEGORY_1, uint32_t source = 0x99) {
        WriteRequest w = ZOVTAR_WRITE_REQUEST_INIT;
        w.payloadLength = length;
        w.payload = payload;
        w.source = source;
        w.categories = categories;
        w.code = code;
        // Bytes 0, 1, 2 and so on: a shifted or shortened copy of the parameters would show up in
        // the journal's hex dump.
        for (size_t i = 0; i < sizeof w.params; ++i) w.params[i] = static_cast<uint8_t>(i);
        *reply = WriteReply ZOVTAR_WRITE_REPLY_INIT;
        return Call("Write", &w, reply);
    }

    // The start-up call has its own fixed argument block, so payload and length are ignored for
    // that code; any other code is sent as a broadcast.
    int32_t Ioctl(uint32_t code, const void* payload, uint32_t length, IoctlReply* reply) {
        const IoctlRequest r =
            code == IOCTL_CODE_STARTUP
                ? IoctlRequest ZOVTAR_IOCTL_STARTUP_REQUEST_INIT
                : IoctlRequest ZOVTAR_IOCTL_BROADCAST_REQUEST_INIT(code, length, payload);
        *reply = IoctlReply ZOVTAR_IOCTL_REPLY_INIT(code);
        return Call("IOCTL", &r, reply);
    }

    // The initialiser takes length, payload and id in that order and marks the request as being on
    // a worker. The reply is dropped, since a plugin's answers arrive as posts through HostPost.
    int32_t Read(uint32_t requestId, const void* payload, uint32_t length) {
        ReadRequest r = ZOVTAR_READ_REQUEST_INIT(length, payload, requestId);
        ReadReply reply = ZOVTAR_READ_REPLY_INIT;
        return Call("Read", &r, &reply);
    }

    // Parses lines of the form "name kind key=value ...", returning those of one kind, or all of
    // them for an empty kind, in file order. The file is read afresh on each call, so a test can
    // poll it; a journal that does not exist yet gives an empty list.
    std::vector<Line> Journal(const std::string& kind = "") const {
        std::vector<Line> lines;
        std::ifstream in(m_tree + "/journal");
        std::string text;
        while (std::getline(in, text)) {
            std::istringstream words(text);
            Line l;
            words >> l.name >> l.kind;
            std::string w;
            while (words >> w) {
                size_t eq = w.find('=');
                // Splits at the first '=', so a value may itself contain one. A word without '='
                // becomes a key with an empty value, as substr(0, npos) takes the whole word.
                l.fields[w.substr(0, eq)] = eq == std::string::npos ? "" : w.substr(eq + 1);
            }
            if (kind.empty() || l.kind == kind) lines.push_back(l);
        }
        return lines;
    }

    // The journal line of the given kind and tag; fails if there is none.
    Line Tagged(const std::string& kind, const std::string& tag) const {
        for (const Line& l : Journal(kind))
            if (l.Get("tag") == tag) return l;
        ADD_FAILURE() << "no " << kind << " line with tag=" << tag;
        return Line{};
    }

    std::string m_tree;
    // Names the library copy and its script, appears as the first word of its journal lines, and
    // is what the default id is hashed from.
    std::string m_name = "P1";
    void* m_handle = nullptr;
    HostDescriptor m_host{};
};

TEST_F(ScriptedPlugin, WithoutScriptUsesDefaultsAndJournalsLoad) {
    Attach();
    PluginDescriptor d;
    EXPECT_EQ(Load(&d), 0);
    // Without an `id` setting the id is the hash of the plugin's name with the top bit cleared, so
    // it cannot equal ZOVTAR_CORE_ID, which is 0x80000000.
    EXPECT_EQ(d.id, Fnv1a("P1") & 0x7FFFFFFFu);
    for (uint32_t mask : d.categoryMasks) EXPECT_EQ(mask, 0u);
    // The OR is 0 only if all three flags are 0.
    EXPECT_EQ(d.startupIoctl | d.readEvents | d.writeEvents, 0);
    EXPECT_EQ(d.errorCode, 0);

    std::vector<Line> lines = Journal();
    // Attach comes from opening the library; Load and Return frame the one call made.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].kind, "Attach");
    const Line& load = lines[1];
    EXPECT_EQ(load.name, "P1");
    EXPECT_EQ(load.kind, "Load");
    EXPECT_EQ(load.Get("script"), "0");
    EXPECT_EQ(load.Get("mainThread"), "1");
    EXPECT_EQ(load.Get("req"), Hex(&m_host, sizeof m_host));
    // The reply as the caller filled it: size 64, version 1, zeros.
    PluginDescriptor cleared{};
    cleared.size = 64;
    cleared.version = 1;
    EXPECT_EQ(load.Get("reply"), Hex(&cleared, sizeof cleared));
    EXPECT_EQ(lines[2].kind, "Return");
    EXPECT_EQ(lines[2].Get("entry"), "Load");
    EXPECT_EQ(lines[2].Get("value"), "0");
}

TEST_F(ScriptedPlugin, ScriptFillsDescriptorAndResults) {
    Attach();
    Script(
        "id 0x00060000\n"
        "mask0 1\nmask1 2\nmask2 3\nmask3 4\nmask4 5\nmask5 0x80000000\nmask6 0x02000002\nmask7 "
        "8\nmask8 9\n"
        "startupIoctl 1\nreadEvents 2\nwriteEvents 3\nerrorCode -1\n"
        "on Load: return value=-3\n"
        "on Open: return value=5\n"
        "on Close: return value=6\n"
        "on Unload: return value=7\n");
    PluginDescriptor d;
    // A non-zero result does not stop the descriptor from being filled, as the checks below show.
    EXPECT_EQ(Load(&d), -3);
    EXPECT_EQ(d.id, ZOVTAR_FIRST_PLUGIN_ID);
    // A different value in each slot, so that two swapped masks would be noticed.
    const uint32_t masks[9] = {1, 2, 3, 4, 5, 0x80000000u, 0x02000002u, 8, 9};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(d.categoryMasks[i], masks[i]) << i;
    EXPECT_EQ(d.startupIoctl, 1);
    EXPECT_EQ(d.readEvents, 2);
    EXPECT_EQ(d.writeEvents, 3);
    EXPECT_EQ(d.errorCode, -1);
    EXPECT_EQ(d.reserved48 | d.reserved53 | d.reserved56, 0u);
    EXPECT_EQ(Simple("Open"), 5);
    EXPECT_EQ(Simple("Close"), 6);
    EXPECT_EQ(Simple("Unload"), 7);
    EXPECT_TRUE(Journal("Error").empty());
    // Read after Unload has run. at(0) throws if the line is missing, which fails the test instead
    // of reading past the end.
    const Line counts = Journal("Counts").at(0);
    EXPECT_EQ(counts.Get("Load"), "1");
    EXPECT_EQ(counts.Get("Open"), "1");
    EXPECT_EQ(counts.Get("Write"), "0");
}

TEST_F(ScriptedPlugin, WriteJournalsTheBlocksBeforeTheRulesRun) {
    Attach();
    Script("writeEvents 1\non Write code=0x10: keep value=7\n");
    Load();
    const char payload[] = {'a', 'b', 'c'};
    WriteReply reply;
    // A separate thread makes the call so that the journal must say mainThread=0; joining at once
    // keeps the order of the lines fixed.
    std::thread([&] { Write(0x10, payload, 3, &reply); }).join();
    EXPECT_EQ(reply.keep, 7u);
    Write(0x11, payload, 3, &reply);
    // Code 0x11 does not match the rule's filter, so the reply keeps its initial 0.
    EXPECT_EQ(reply.keep, 0u);

    std::vector<Line> writes = Journal("Write");
    ASSERT_EQ(writes.size(), 2u);
    const Line& w = writes[0];
    EXPECT_EQ(w.Get("mainThread"), "0");
    EXPECT_EQ(w.Get("reqSize"), std::to_string(sizeof(WriteRequest)));
    EXPECT_EQ(w.Get("source"), "0x00000099");
    // EVENT_CATEGORY_1, the helper's default, is the bit 0x2.
    EXPECT_EQ(w.Get("categories"), "0x2");
    EXPECT_EQ(w.Get("code"), "0x00000010");
    EXPECT_EQ(w.Get("payloadLength"), "3");
    EXPECT_EQ(w.Get("data"), "616263");
    uint8_t params[PLUGIN_EVENT_PARAMS];
    for (size_t i = 0; i < sizeof params; ++i) params[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(w.Get("params"), Hex(params, sizeof params));
    // The keep word as the caller left it, not as the rule set it.
    WriteReply before = ZOVTAR_WRITE_REPLY_INIT;
    EXPECT_EQ(w.Get("reply"), Hex(&before, sizeof before));
    std::vector<Line> returns = Journal("Return");
    // Index 0 is the Return of Load, so the two writes are at 1 and 2.
    EXPECT_EQ(returns.at(1).Get("keep"), "7");
    EXPECT_EQ(returns.at(2).Get("keep"), "0");
}

TEST_F(ScriptedPlugin, PostFillsEveryField) {
    Attach();
    Script(
        "id 0x77\n"
        "on Open: post tag=plain\n"
        "on Open: post src=0 req=9 cat=0x201 code=0x01000000 hex=0a0b0c start=1 params=ff size=0 "
        "version=7 tag=all\n"
        "on Open: post text=\"a b\\x01\" tag=text; post fill=5 tag=fill; post fill=3 byte=0xee "
        "tag=byte\n"
        "on Open: post ptr=null len=10 text=x tag=nullptr; post text=\"\" tag=empty\n"
        "on Open: request req=4 cat=0x80 code=0x100 tag=req; cancel req=4 tag=cancel\n"
        "on Open: post result=null tag=noresult; post event=null tag=noevent\n");
    Load();
    // A non-zero status shows that the journal reports what the host answered and not a default.
    g_status = 4;
    Simple("Open");
    std::vector<Posted> posts = Posts();
    // One post per action in script order: plain, all, text, fill, byte, nullptr, empty, req,
    // cancel, noresult, noevent. The indices below follow that order.
    ASSERT_EQ(posts.size(), 11u);

    const PluginEvent& plain = posts[0].event;
    EXPECT_EQ(plain.size, sizeof(PluginEvent));
    EXPECT_EQ(plain.version, 1u);
    // A post without `src` carries the id set by the script.
    EXPECT_EQ(plain.source, 0x77u);
    EXPECT_EQ(plain.requestId | plain.categories | plain.code | plain.payloadLength, 0u);
    EXPECT_EQ(plain.payload, nullptr);

    const PluginEvent& all = posts[1].event;
    // The script can override even the size and version words, which lets tests send malformed
    // events.
    EXPECT_EQ(all.size, 0u);
    EXPECT_EQ(all.version, 7u);
    EXPECT_EQ(all.source, 0u);
    EXPECT_EQ(all.requestId, 9u);
    EXPECT_EQ(all.categories, 0x201u);
    EXPECT_EQ(all.code, 0x01000000u);
    EXPECT_EQ(posts[1].bytes, (std::vector<uint8_t>{10, 11, 12}));
    EXPECT_EQ(all.params[0], 0xff);
    EXPECT_EQ(all.params[PLUGIN_EVENT_STREAM_START], 1);

    EXPECT_EQ(posts[2].bytes, Bytes(std::string("a b\x01", 4)));
    // `fill` alone counts up from 0; with `byte` it repeats that value.
    EXPECT_EQ(posts[3].bytes, (std::vector<uint8_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(posts[4].bytes, (std::vector<uint8_t>{0xee, 0xee, 0xee}));
    EXPECT_EQ(posts[5].event.payload, nullptr);
    EXPECT_EQ(posts[5].event.payloadLength, 10u);
    // An empty text gives a non-null pointer with length 0, unlike a post without any payload.
    EXPECT_NE(posts[6].event.payload, nullptr);
    EXPECT_EQ(posts[6].event.payloadLength, 0u);
    // `request` and `cancel` default to source 0, not to the script's id of 0x77.
    EXPECT_EQ(posts[7].event.source, 0u);
    EXPECT_EQ(posts[7].event.requestId, 4u);
    EXPECT_EQ(posts[7].event.code, 0x100u);
    EXPECT_EQ(posts[8].event.source, 0u);
    EXPECT_EQ(posts[8].event.categories, EVENT_CANCEL);
    EXPECT_TRUE(posts[10].eventNull);

    EXPECT_EQ(Tagged("Post", "plain").Get("status"), "4");
    EXPECT_EQ(Tagged("Post", "plain").Get("n"), "1");
    EXPECT_EQ(Tagged("Post", "all").Get("categories"), "0x201");
    // HostPost had no block to write its 4 into, so the journal shows -999 instead.
    EXPECT_EQ(Tagged("Post", "noresult").Get("status"), "-999");
    // The EVENT_STATUS_BAD_ARGUMENT that HostPost gives for a null event; its return value is
    // still 0.
    EXPECT_EQ(Tagged("Post", "noevent").Get("status"), "-2");
    EXPECT_EQ(Tagged("Post", "noevent").Get("ret"), "0");
}

TEST_F(ScriptedPlugin, RepeatedPostsAreSummarised) {
    Attach();
    Script(
        "on Open: post repeat=20 tag=many; post repeat=3 tag=few; post repeat=2 journal=summary "
        "tag=forced\n");
    Load();
    g_status = 3;
    Simple("Open");
    // 20 + 3 + 2: summarising shortens the journal but not the posting.
    EXPECT_EQ(Posts().size(), 25u);
    Line many = Tagged("Posts", "many");
    EXPECT_EQ(many.Get("count"), "20");
    // Each entry is status:number of posts, so all 20 came back with status 3.
    EXPECT_EQ(many.Get("counts"), "3:20");
    EXPECT_EQ(Tagged("Posts", "forced").Get("counts"), "3:2");
    int few = 0;
    for (const Line& l : Journal("Post")) {
        if (l.Get("tag") == "few") {
            // Three posts stay below the point where summarising starts, so each has its own line,
            // numbered from 1.
            EXPECT_EQ(l.Get("n"), std::to_string(++few));
        }
    }
    EXPECT_EQ(few, 3);
}

TEST_F(ScriptedPlugin, ReadAnswersWithTheRequestsIdAndPayload) {
    Attach();
    Script(
        "readEvents 1\n"
        "on Read req=0: post tag=startup\n"
        "on Read req=42: post req=request echo cat=0x80 code=0x101 tag=reply\n");
    Load();
    Read(0, nullptr, 0);
    Read(42, "ping", 4);
    std::vector<Posted> posts = Posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].event.requestId, 0u);
    // `req=request` takes the id from the Read being answered, and `echo` its payload.
    EXPECT_EQ(posts[1].event.requestId, 42u);
    EXPECT_EQ(posts[1].bytes, Bytes("ping"));
    std::vector<Line> reads = Journal("Read");
    ASSERT_EQ(reads.size(), 2u);
    // A null payload pointer is journaled as 0x0.
    EXPECT_EQ(reads[0].Get("payload"), "0x0");
    EXPECT_EQ(reads[1].Get("requestId"), "42");
    EXPECT_EQ(reads[1].Get("data"), "70696e67");
    EXPECT_EQ(reads[1].Get("onWorker"), "1");
}

TEST_F(ScriptedPlugin, KeptPayloadsAreReleasedOnce) {
    Attach();
    Script(
        "id 0x55\nwriteEvents 1\n"
        "on Write code=1: keep; release repeat=2 tag=twice\n"
        "on Write code=2: keep\n"
        "on Close: release which=kept tag=kept\n");
    Load();
    char a[1], b[1], c[1];
    WriteReply reply;
    Write(1, a, 1, &reply);
    Write(2, b, 1, &reply);
    Write(2, c, 1, &reply);
    Simple("Close");
    std::vector<Posted> posts = Posts();
    // Two releases of `a` during its Write, then one each for `b` and `c` at Close. `which=kept`
    // passes over `a`, because it was already released.
    ASSERT_EQ(posts.size(), 4u);
    for (const Posted& p : posts) {
        EXPECT_EQ(p.event.categories, EVENT_RELEASE);
        EXPECT_EQ(p.event.source, 0x55u);
    }
    EXPECT_EQ(posts[0].event.payload, a);
    EXPECT_EQ(posts[1].event.payload, a);
    EXPECT_EQ(posts[2].event.payload, b);
    EXPECT_EQ(posts[3].event.payload, c);
    std::vector<Line> releases = Journal("Release");
    ASSERT_EQ(releases.size(), 4u);
    EXPECT_EQ(releases[1].Get("n"), "2");
    EXPECT_EQ(releases[3].Get("tag"), "kept");
}

TEST_F(ScriptedPlugin, FiltersSelectTheCalls) {
    Attach();
    Script(
        "writeEvents 1\n"
        "on Write nth=2: return value=5\n"
        "on Write source=0x80000000 cat=0x40 code=0x01000002: return value=9\n"
        "on Ioctl2 contains=Status: keep\n"
        "on Ioctl3: keep value=3\n");
    Load();
    WriteReply w;
    EXPECT_EQ(Write(7, nullptr, 0, &w), 0);
    // `nth=2` matches the second Write alone, so the third returns 0 again.
    EXPECT_EQ(Write(7, nullptr, 0, &w), 5);
    EXPECT_EQ(Write(7, nullptr, 0, &w), 0);
    EXPECT_EQ(Write(EVENT_CODE_CORE_TEXT, "t", 1, &w, EVENT_CATEGORY_6, ZOVTAR_CORE_ID), 9);
    // Same code and category but another source: a rule runs only if all its filters match.
    EXPECT_EQ(Write(EVENT_CODE_CORE_TEXT, "t", 1, &w, EVENT_CATEGORY_6, 0x1234), 0);
    IoctlReply r;
    Ioctl(IOCTL_CODE_BROADCAST_OTHERS, "<Ulvo><Status/>", 15, &r);
    // `keep` without a value sets the word to 1.
    EXPECT_EQ(r.keep, 1u);
    Ioctl(IOCTL_CODE_BROADCAST_OTHERS, "<Ulvo><Memory/>", 15, &r);
    EXPECT_EQ(r.keep, 0u);
    Ioctl(IOCTL_CODE_BROADCAST_ALL, nullptr, 0, &r);
    EXPECT_EQ(r.keep, 3u);
    Line ioctl = Journal("IOCTL").at(0);
    EXPECT_EQ(ioctl.Get("code"), "2");
    EXPECT_EQ(ioctl.Get("payloadLength"), "15");
}

TEST_F(ScriptedPlugin, IoctlCodeOneTellsWhetherOpenRan) {
    Attach();
    Load();
    IoctlReply r;
    Ioctl(IOCTL_CODE_STARTUP, nullptr, 0, &r);
    Simple("Open");
    Ioctl(IOCTL_CODE_STARTUP, nullptr, 0, &r);
    std::vector<Line> ioctls = Journal("IOCTL");
    ASSERT_EQ(ioctls.size(), 2u);
    EXPECT_EQ(ioctls[0].Get("opened"), "0");
    EXPECT_EQ(ioctls[1].Get("opened"), "1");
}

TEST_F(ScriptedPlugin, ThreadRulesAndFlagsOrderActions) {
    Attach();
    Script(
        "writeEvents 1\n"
        "on Open thread after=50: post tag=thread; set flag=go\n"
        "on Open: wait flag=go timeout=20000; post tag=inline\n"
        "on Write thread after=30: post echo tag=late; set flag=late\n"
        "on Close: wait flag=late timeout=20000\n");
    Load();
    // Returns only after the rule's thread has posted and set the flag, since the inline rule
    // waits for it.
    Simple("Open");
    char buffer[] = "live";
    WriteReply w;
    Write(1, buffer, 4, &w);
    memcpy(buffer, "dead", 4);  // the rule's thread must have taken its own copy
    // Waits for the Write rule's thread, which starts its post 30 ms after the call and so after
    // the buffer has been overwritten.
    Simple("Close");
    Simple("Unload");

    std::vector<Line> lines = Journal();
    auto at = [&](const std::string& kind, const std::string& tag) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].kind == kind && lines[i].Get("tag") == tag) return static_cast<int>(i);
        return -1;
    };
    // Checked first because `at` gives -1 for a missing line, and -1 would pass the comparison
    // that follows.
    ASSERT_GE(at("Post", "thread"), 0);
    EXPECT_LT(at("Post", "thread"), at("Post", "inline"));
    EXPECT_NE(Tagged("Post", "thread").Get("thread"), Tagged("Post", "inline").Get("thread"));
    EXPECT_EQ(Journal("Wait").at(0).Get("ok"), "1");
    EXPECT_EQ(Journal("Wait").at(1).Get("ok"), "1");
    EXPECT_EQ(Journal("Set").at(0).Get("flag"), "go");
    // Flags are files in the tree.
    EXPECT_TRUE(fs::exists(m_tree + "/flags/go"));
    // The Write rule's thread echoed the bytes of the call, not of the buffer now.
    std::vector<Posted> posts = Posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[2].bytes, Bytes("live"));
    EXPECT_TRUE(Journal("Pinned").empty());
}

TEST_F(ScriptedPlugin, UnloadCutsSleepsShortAndJoinsThreads) {
    Attach();
    Script(
        "on Open thread: sleep ms=600000; post tag=never\n"
        "on Open thread: wait flag=never timeout=600000; post tag=never2\n");
    Load();
    Simple("Open");
    // Both threads would otherwise stay for ten minutes. Unload ends the sleep and the wait early,
    // and the posts that follow them do not run.
    Simple("Unload");
    EXPECT_TRUE(Posts().empty());
    EXPECT_TRUE(Journal("Pinned").empty());
    // A wait that was cut short counts as not satisfied.
    EXPECT_EQ(Journal("Wait").at(0).Get("ok"), "0");
    EXPECT_EQ(Journal("Return").back().Get("entry"), "Unload");
}

// A core that unloads a plugin while one of its calls still runs: the
// journal shows it, and the library stays mapped under the call.
TEST_F(ScriptedPlugin, UnloadDuringACallIsJournaledAndPinsTheLibrary) {
    Attach();
    Script("readEvents 1\non Read: sleep ms=600000; post tag=never\n");
    Load();
    std::thread worker([&] { Read(0, nullptr, 0); });
    while (Journal("Read").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The Read line is journaled before the rules run, so the call is known to be inside the
    // plugin at this point.
    Simple("Unload");
    // Finishes promptly only because Unload cuts the ten-minute sleep short.
    worker.join();
    EXPECT_EQ(Journal("Unload").at(0).Get("inFlight"), "1");
    EXPECT_EQ(Journal("Pinned").at(0).Get("running"), "0");
    EXPECT_TRUE(Posts().empty());
}

TEST_F(ScriptedPlugin, RefusedCopyCleansUpWhenReleased) {
    Attach();
    Script("on Load: return value=1\non Load thread: sleep ms=600000\n");
    EXPECT_EQ(Load(), 1);
    dlclose(m_handle);  // as the core does with a refused plugin: no Unload
    // Keeps TearDown from closing the handle a second time.
    m_handle = nullptr;
    // Written while the library is being closed, as no Unload was called.
    Line detach = Journal("Detach").at(0);
    EXPECT_EQ(detach.Get("running"), "0");
}

TEST_F(ScriptedPlugin, BadLinesAreJournaledAndSkipped) {
    Attach();
    Script(
        "id 0x123\n"
        "bogus 1\n"
        "on Write: frobnicate\n"
        "on Write thread: keep\n"
        "mask9 1\n"
        "on Open post tag=x\n"
        "on Open: post cat=zz\n"
        "on Open: post text=\"abc\n"
        "on Open: post tag=ok\n");
    PluginDescriptor d;
    Load(&d);
    // The valid first line still takes effect although errors follow it.
    EXPECT_EQ(d.id, 0x123u);
    struct Expected {
        const char* line;
        const char* reason;
    };
    const Expected expected[] = {
        {"2", "unknown-setting"},    {"3", "unknown-action"}, {"4", "inline-only"},
        {"5", "unknown-setting"},    {"6", "unknown-filter"}, {"7", "bad-value"},
        {"8", "unterminated-quote"},
    };
    std::vector<Line> errors = Journal("Error");
    ASSERT_EQ(errors.size(), std::size(expected));
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(errors[i].Get("line"), expected[i].line);
        EXPECT_EQ(errors[i].Get("reason"), expected[i].reason) << "line " << expected[i].line;
    }
    EXPECT_EQ(errors[5].Get("key"), "cat");
    EXPECT_EQ(Journal("Load").at(0).Get("errors"), "7");
    Simple("Open");
    ASSERT_EQ(Posts().size(), 1u);
    // Called for its check alone: it fails the test if the line is missing.
    Tagged("Post", "ok");
}

TEST_F(ScriptedPlugin, StressThreadsPostAndCount) {
    Attach();
    Script("on Open: stress threads=4 posts=50 code=7 tag=st\n");
    Load();
    Simple("Open");
    std::vector<Posted> posts = Posts();
    // 4 threads times 50 posts. All are in when Open returns, so the action waits for its threads.
    EXPECT_EQ(posts.size(), 200u);
    for (const Posted& p : posts) EXPECT_EQ(p.event.code, 7u);
    Line stress = Tagged("Stress", "st");
    EXPECT_EQ(stress.Get("started"), "4");
    EXPECT_EQ(stress.Get("count"), "200");
    // Every post got status 0, the value SetUp restores.
    EXPECT_EQ(stress.Get("counts"), "0:200");
}

TEST_F(ScriptedPlugin, AllocKeepsMemoryUntilFree) {
    Attach();
    Script("on Open: alloc mib=8 tag=a; alloc mib=4 tag=b; free tag=f\n");
    Load();
    Simple("Open");
    EXPECT_EQ(Tagged("Alloc", "a").Get("totalMib"), "8");
    // The total runs on across actions: 8 + 4.
    EXPECT_EQ(Tagged("Alloc", "b").Get("totalMib"), "12");
    EXPECT_EQ(Tagged("Free", "f").Get("count"), "2");
    EXPECT_EQ(Tagged("Free", "f").Get("mib"), "12");
}

TEST_F(ScriptedPlugin, NomemMakesThePayloadCopyFail) {
#if ZOVTAR_ASAN_BUILD
    const char* options = getenv("ASAN_OPTIONS");
#elif ZOVTAR_TSAN_BUILD
    const char* options = getenv("TSAN_OPTIONS");
#endif
#if ZOVTAR_ASAN_BUILD || ZOVTAR_TSAN_BUILD
    // The sanitizers' allocators abort on a failed allocation by default, whereas HostPost needs
    // malloc to return null.
    if (!options || !strstr(options, "allocator_may_return_null=1"))
        GTEST_SKIP()
            << "without allocator_may_return_null=1 the sanitizer aborts on the failed copy";
#endif
    Attach();
    Script("on Open: nomem mib=256 margin=32 cat=2 code=5 tag=n\n");
    Load();
    // The limit belongs to the whole process, HostPost and later tests included, so the plugin has
    // to restore it after the post.
    rlimit before;
    getrlimit(RLIMIT_AS, &before);
    Simple("Open");
    rlimit after;
    getrlimit(RLIMIT_AS, &after);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
    Line post = Tagged("Post", "n");
    if (post.Get("limited") == "0")
        GTEST_SKIP() << "no address-space limit holds here (qemu-user keeps no RLIMIT_AS)";
    // EVENT_STATUS_NO_MEMORY from HostPost, whose malloc of 256 MiB failed under the lowered
    // limit.
    EXPECT_EQ(post.Get("status"), "-1");
    EXPECT_EQ(post.Get("payloadLength"), std::to_string(256u << 20));
    // The post is recorded even though its payload could not be copied.
    ASSERT_EQ(Posts().size(), 1u);
    EXPECT_EQ(Posts()[0].event.code, 5u);
}

TEST_F(ScriptedPlugin, SeekIsJournaled) {
    Attach();
    Load();
    // Null blocks are enough here, since the test checks only that the call is journaled with its
    // request pointer.
    Call("Seek", nullptr, nullptr);
    ASSERT_EQ(Journal("Seek").size(), 1u);
    EXPECT_EQ(Journal("Seek")[0].Get("request"), "0x0");
}

}  // namespace
