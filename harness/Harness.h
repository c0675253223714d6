// The plugin test harness's object: one plugin library, the bus's parts the core is made of, the
// delivery thread and the workers, and what the plugin posted.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "events/PayloadRefs.h"
#include "events/ReplyGate.h"
#include "events/StreamGate.h"
#include "zovtar/harness.h"

namespace zh {

// Entry indices: the header's, by its list of entry points.
enum Entry {
    kLoad = ZOVTAR_ENTRY_INDEX_LOAD,
    kUnload = ZOVTAR_ENTRY_INDEX_UNLOAD,
    kOpen = ZOVTAR_ENTRY_INDEX_OPEN,
    kClose = ZOVTAR_ENTRY_INDEX_CLOSE,
    kRead = ZOVTAR_ENTRY_INDEX_READ,
    kWrite = ZOVTAR_ENTRY_INDEX_WRITE,
    kSeek = ZOVTAR_ENTRY_INDEX_SEEK,
    kIoctl = ZOVTAR_ENTRY_INDEX_IOCTL,
    kEntryCount = ZOVTAR_ENTRY_INDEX_COUNT
};

// Where the harness is in the plugin's life; each step only forwards.
enum class Stage { kCreated, kLoaded, kOpen, kStopping, kClosed, kUnloaded };

class Harness;

// One Read or start-up IOCTL worker: the thread and what it was started for.
struct Worker {
    Harness* harness = nullptr;
    pthread_t thread{};
    Entry entry = kRead;
    uint32_t requestId = 0;           // 0: the start-up Read, or IOCTL code 1.
    std::string payload;              // The worker's private copy of the request's payload.
    bool hasPayload = false;          // Whether the request carried one (the copy may be empty).
    ReplyGate::Slot* slot = nullptr;  // Replies go through it; null for start-up calls.
};

// An event on the harness's delivery queue, and the test waiting for it.
struct Queued {
    PluginEvent event{};
    bool announced = false;  // zh_deliver waits for this one.
    int call = ZH_CALL_NONE;
    uint32_t keep = 0;
    bool done = false;
};

class Harness {
public:
    Harness();
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // The harness the plugin's posts and log records go to; null when none.
    static Harness* Current();
    // Makes `harness` the process's; false while another one is.
    static bool Install(Harness* harness);
    // [any thread] Brackets one post inside the harness, so that the
    // destructor waits for the posts already under way; false (nothing
    // counted) when there is no harness.
    static Harness* EnterPost();
    static void LeavePost();

    int Load(const char* path);
    int32_t Open();
    int Close();
    int Unload();

    int Deliver(const PluginEvent& event, uint32_t* kept);
    // Delivers the events of the capture at `path` (HarnessReplay.cpp).
    int Replay(const char* path, ZhReplay& report);
    void WaitWorkers();
    void Drain();

    // [any thread] The plugin's post, as HostDescriptor.postEvent.
    void Post(const PluginEvent* event, EventResult* result);
    // [any thread] One record of the plugin's zovtar_log.
    void Log(int priority, const char* text);

    // The test's side: answers, time, what was taken.
    void PushStatus(int32_t status) EXCLUDES(m_lock);
    void SetThrottled(bool on) EXCLUDES(m_lock);
    void SetTime(uint64_t nanoseconds) EXCLUDES(m_lock);
    size_t PostCount() EXCLUDES(m_lock);
    const ZhPost* PostAt(size_t index) EXCLUDES(m_lock);
    size_t WaitPosts(size_t count) EXCLUDES(m_lock);
    size_t HeldCount() EXCLUDES(m_lock);
    uint64_t HeldBytes() EXCLUDES(m_lock);
    size_t LogCount() EXCLUDES(m_lock);
    const char* LogText(size_t index) EXCLUDES(m_lock);
    int LogPriority(size_t index) EXCLUDES(m_lock);
    size_t FindingCount() EXCLUDES(m_lock);
    int FindingKind(size_t index) EXCLUDES(m_lock);
    const char* FindingText(size_t index) EXCLUDES(m_lock);
    const char* Findings() EXCLUDES(m_lock);

    // Written by Load only, before any thread of the harness starts.
    const char* LoadRecord() const { return m_loadRecord.c_str(); }
    int32_t LoadResult() const { return m_loadResult; }
    const PluginDescriptor* Descriptor() const { return m_loadCalled ? &m_descriptor : nullptr; }
    bool HasEntry(const char* name) const;

private:
    struct Record {
        ZhPost post{};
        std::string bytes;  // The post's payload, which post.event.payload points at.
    };
    struct Finding {
        int kind;
        std::string text;
    };

    // Loading (HarnessLoad.cpp): the record of a refusal, the library released.
    int Refuse(const std::string& text);

    // Threads (Harness.cpp).
    // The process's threads that are not exiting.
    static std::set<pid_t> ProcessThreads();
    // Returns once no post is inside the harness any more.
    static void WaitPostsOut();
    static void* DeliveryMain(void* self);
    void DeliveryLoop() EXCLUDES(m_lock);
    void DeliverOne(Queued& queued) EXCLUDES(m_lock);
    bool StartWorker(std::unique_ptr<Worker> worker) EXCLUDES(m_lock);
    static void* WorkerMain(void* self);
    void JoinWorkers() EXCLUDES(m_lock);
    // Calls an entry; false when it threw (a finding names it).
    bool Call(Entry entry, const void* request, void* reply, int32_t* result = nullptr);

    // Posting (HarnessPost.cpp).
    // The status of one post that is not a release, as the core decides it
    // (or the test chose it); an accepted event is queued, with the copy of
    // its payload in `queued`.
    int32_t Decide(PluginEvent& queued) EXCLUDES(m_lock);
    // A request: its replies taken again, and a Read worker when the masks
    // take it (*started).
    int32_t StartRequest(const PluginEvent& event, bool* started) EXCLUDES(m_lock);
    void Release(const void* payload, ModuleId holder) EXCLUDES(m_lock);
    void CheckReplyThread(const PluginEvent& event) EXCLUDES(m_lock);
    // Queues an accepted event for delivery; the copy belongs to the queue.
    void Enqueue(const PluginEvent& event, std::shared_ptr<Queued>* waiter) EXCLUDES(m_lock);
    // Copies a payload into the harness's live copies; null for none.
    const void* CopyPayload(const void* payload, uint32_t length) EXCLUDES(m_lock);
    // The copy's last holder let go: it is freed, and its worker's slot free again.
    void FinishPayload(const void* payload) EXCLUDES(m_lock);
    void AddFinding(int kind, const std::string& text) EXCLUDES(m_lock);
    void AddFindingLocked(int kind, const std::string& text) REQUIRES(m_lock);

    // The bus's parts, the core's own, each with its own lock.
    StreamGate m_streamGate;
    ReplyGate m_replies;
    PayloadRefs m_payloadRefs;

    // Written by the test's thread only, in the order of the stages; the
    // threads of the harness start after Load has written them.
    Stage m_stage = Stage::kCreated;
    void* m_library = nullptr;
    PluginEntry m_entries[kEntryCount] = {};
    PluginDescriptor m_descriptor{};
    int32_t m_loadResult = 0;
    bool m_loadCalled = false;  // Load was called (and returned), accepted or not.
    std::string m_loadRecord;
    std::string m_fileName;
    std::set<pid_t> m_threadsBefore;  // The process's threads at zh_load.
    // The harness's own threads (delivery, workers), by thread id: never the
    // plugin's, whatever runs them after they were joined (an emulator may
    // still be ending one as its own thread).
    std::set<pid_t> m_ownThreads GUARDED_BY(m_lock);
    // [an own thread, first thing] Notes the calling thread as the harness's.
    void NoteOwnThread() EXCLUDES(m_lock);
    pthread_t m_delivery{};
    bool m_deliveryStarted = false;

    zv::Mutex m_lock;
    zv::CondVar m_changed;  // Posts taken, queue moved, workers ended.
    // Guarded by m_lock.
    std::deque<std::shared_ptr<Queued>> m_queue GUARDED_BY(m_lock);
    bool m_delivering GUARDED_BY(m_lock) = false;   // A queued event is being delivered.
    bool m_deliveryEnd GUARDED_BY(m_lock) = false;  // The delivery thread ends once drained.
    bool m_sealed GUARDED_BY(m_lock) = false;       // The stop began: posts get NOT_RUNNING.
    bool m_closed GUARDED_BY(m_lock) = false;       // Close returned: a post is a finding.
    bool m_gateClosed GUARDED_BY(m_lock) = false;   // No new Read worker.
    std::vector<std::unique_ptr<Worker>> m_workers GUARDED_BY(m_lock);  // Started, not joined.
    size_t m_running GUARDED_BY(m_lock) = 0;                            // Workers not yet returned.
    std::deque<Record> m_posts GUARDED_BY(m_lock);  // A deque: records stay where they are.
    std::deque<int32_t> m_statuses GUARDED_BY(m_lock);
    bool m_throttled GUARDED_BY(m_lock) = false;
    uint64_t m_time GUARDED_BY(m_lock) = 0;
    std::map<const void*, uint32_t> m_copies GUARDED_BY(m_lock);  // Live copy: its length.
    // The plugin's hold on a copy, from before the call that hands it over
    // until the call returns without the keep word, or the plugin releases it.
    struct Hold {
        std::string what;       // The call that handed it over, for the findings.
        bool released = false;  // Released during that call, before it returned.
    };
    std::map<const void*, Hold> m_holds GUARDED_BY(m_lock);
    std::deque<std::pair<int, std::string>> m_log GUARDED_BY(m_lock);
    std::deque<Finding> m_findings GUARDED_BY(m_lock);
    std::string m_findingsText GUARDED_BY(m_lock);
};

// The object behind a handle of the C interface.
Harness* HarnessOf(ZovtarHarness* handle);

}  // namespace zh
