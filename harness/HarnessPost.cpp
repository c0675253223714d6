// The harness's side of posting: the plugin's posts decided by the core's gates, the test's
// deliveries, payload copies and their holds, the plugin's log.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "events/Match.h"
#include "harness/Harness.h"
#include "harness/ThreadKind.h"

namespace zh {

namespace {

thread_local int t_kind = ZH_THREAD_OWN;
thread_local Worker* t_worker = nullptr;

// Posts inside the harness, counted so that its destructor can wait them out.
zv::Mutex g_postsLock;
zv::CondVar g_postsDone;
int g_posts GUARDED_BY(g_postsLock) = 0;

std::string Hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

const char* ThreadName(int kind) {
    switch (kind) {
        case ZH_THREAD_CALLER:
            return "the test's thread";
        case ZH_THREAD_DELIVERY:
            return "the delivery thread";
        case ZH_THREAD_WORKER:
            return "a worker";
        default:
            return "a thread of the plugin's own";
    }
}

}  // namespace

int CurrentThreadKind() { return t_kind; }
Worker* CurrentWorker() { return t_worker; }

ThreadKindScope::ThreadKindScope(int kind, Worker* worker) : m_kind(t_kind), m_worker(t_worker) {
    t_kind = kind;
    t_worker = worker;
}

ThreadKindScope::~ThreadKindScope() {
    t_kind = m_kind;
    t_worker = m_worker;
}

Harness* Harness::EnterPost() {
    zv::MutexLock lock(&g_postsLock);
    Harness* harness = Current();
    if (harness) ++g_posts;
    return harness;
}

void Harness::LeavePost() {
    zv::MutexLock lock(&g_postsLock);
    if (--g_posts == 0) g_postsDone.SignalAll();
}

void Harness::WaitPostsOut() {
    zv::MutexLock lock(&g_postsLock);
    while (g_posts != 0) g_postsDone.Wait(&g_postsLock);
}

void Harness::AddFinding(int kind, const std::string& text) {
    zv::MutexLock lock(&m_lock);
    AddFindingLocked(kind, text);
}

void Harness::AddFindingLocked(int kind, const std::string& text) {
    m_findings.push_back({kind, text});
    m_findingsText += text;
    m_findingsText += '\n';
}

const void* Harness::CopyPayload(const void* payload, uint32_t length) {
    if (!payload || !length) return nullptr;
    void* copy = malloc(length);
    if (!copy) return nullptr;
    memcpy(copy, payload, length);
    zv::MutexLock lock(&m_lock);
    m_copies[copy] = length;
    return copy;
}

void Harness::FinishPayload(const void* payload) {
    if (!payload) return;
    m_replies.Finished(payload);
    {
        zv::MutexLock lock(&m_lock);
        m_copies.erase(payload);
        m_holds.erase(payload);
    }
    free(const_cast<void*>(payload));
}

void Harness::Enqueue(const PluginEvent& event, std::shared_ptr<Queued>* waiter) {
    auto queued = std::make_shared<Queued>();
    queued->event = event;
    queued->announced = waiter != nullptr;
    if (waiter) *waiter = queued;
    zv::MutexLock lock(&m_lock);
    m_queue.push_back(std::move(queued));
    m_changed.SignalAll();
}

void Harness::Release(const void* payload, ModuleId holder) {
    // The core's own hold belongs to the delivery pass.
    if (holder == ZOVTAR_CORE_ID) return;
    std::string fault;
    {
        zv::MutexLock lock(&m_lock);
        auto hold = m_holds.find(payload);
        if (hold == m_holds.end() || hold->second.released)
            fault = "that it does not keep (released twice, or never kept)";
        else if (holder != m_descriptor.id)
            fault =
                "naming holder " + Hex(holder) + ", not the plugin's id " + Hex(m_descriptor.id);
        else
            hold->second.released = true;
    }
    if (!fault.empty()) {
        AddFinding(ZH_FINDING_RELEASE, "a release of a payload " + fault + ": the core ignores it");
        return;
    }
    if (m_payloadRefs.Drop(payload, holder)) FinishPayload(payload);
}

void Harness::CheckReplyThread(const PluginEvent& event) {
    const Worker* worker = t_worker;
    const std::string reply = "a reply to request " + std::to_string(event.requestId);
    if (!worker || worker->entry != kRead || worker->requestId == 0)
        AddFinding(ZH_FINDING_WRONG_THREAD,
                   reply + " posted on " +
                       (worker ? std::string("a start-up worker") : ThreadName(t_kind)) +
                       ", not on the Read worker of the request: the core refuses it with status " +
                       std::to_string(EVENT_STATUS_REPLY_REFUSED));
    else if (worker->requestId != event.requestId)
        AddFinding(ZH_FINDING_WRONG_THREAD, reply + " posted on the Read worker of request " +
                                                std::to_string(worker->requestId) +
                                                ": it shares that worker's one payload in flight");
}

int32_t Harness::StartRequest(const PluginEvent& event, bool* started) {
    *started = false;
    // Once the stop began no Read starts.
    if (!m_replies.Request(event.requestId)) return EVENT_STATUS_NOT_RUNNING;
    if (!m_entries[kRead] || !TakesRequest(event.categories, event.code, m_descriptor))
        return EVENT_STATUS_ACCEPTED;
    auto worker = std::make_unique<Worker>();
    worker->entry = kRead;
    worker->requestId = event.requestId;
    if (event.payload && event.payloadLength) {
        worker->hasPayload = true;
        worker->payload.assign(static_cast<const char*>(event.payload), event.payloadLength);
    }
    worker->slot = m_replies.Reserve();
    if (!worker->slot) return EVENT_STATUS_NO_MEMORY;
    ReplyGate::Slot* slot = worker->slot;
    {
        zv::MutexLock lock(&m_lock);
        if (m_gateClosed) {
            m_replies.Release(slot);
            return EVENT_STATUS_NOT_RUNNING;
        }
    }
    if (!StartWorker(std::move(worker))) {
        m_replies.Release(slot);
        return EVENT_STATUS_NO_MEMORY;
    }
    *started = true;
    return EVENT_STATUS_ACCEPTED;
}

int32_t Harness::Decide(PluginEvent& queued) {
    bool forced = false;
    int32_t status = EVENT_STATUS_ACCEPTED;
    bool sealed, throttled;
    {
        zv::MutexLock lock(&m_lock);
        if (!m_statuses.empty()) {
            forced = m_statuses.front() != ZH_STATUS_DECIDE;
            if (forced) status = m_statuses.front();
            m_statuses.pop_front();
        }
        sealed = m_sealed;
        throttled = m_throttled;
    }
    const bool stream = IsStreamData(queued.categories, queued.code);
    if (forced && status != EVENT_STATUS_ACCEPTED) {
        // The core ends a stream whose data it refuses so.
        if (stream && (status == EVENT_STATUS_STREAM_NOT_STARTED ||
                       status == EVENT_STATUS_STREAM_ENDED || status == EVENT_STATUS_THROTTLED))
            m_streamGate.Drop(queued.source);
        return status;
    }
    if (queued.source == 0) {
        if (forced) return EVENT_STATUS_ACCEPTED;
        if (queued.categories == EVENT_CANCEL)
            return m_replies.Cancel(queued.requestId) ? EVENT_STATUS_ACCEPTED
                                                      : EVENT_STATUS_NO_MEMORY;
        if (sealed) return EVENT_STATUS_NOT_RUNNING;
        bool started;
        return StartRequest(queued, &started);
    }
    if (stream && !forced) {
        const bool isStart = queued.params[PLUGIN_EVENT_STREAM_START] == 1;
        const int32_t admitted = m_streamGate.Admit(queued.source, isStart, throttled);
        if (admitted != EVENT_STATUS_ACCEPTED) return admitted;
    }
    const void* copy = CopyPayload(queued.payload, queued.payloadLength);
    if (queued.payload && queued.payloadLength && !copy) {
        if (stream) m_streamGate.Drop(queued.source);
        return EVENT_STATUS_NO_MEMORY;
    }
    queued.payload = copy;
    queued.payloadLength = copy ? queued.payloadLength : 0;
    if (queued.requestId != 0) {
        CheckReplyThread(queued);
        // A reply waits here until its worker's previous payload is finished.
        if (!m_replies.Admit(queued.requestId, copy)) {
            FinishPayload(copy);
            return EVENT_STATUS_REPLY_REFUSED;
        }
    }
    // The stop began: the queue takes nothing more (the core's gates have
    // judged the post first, in this same order).
    if (sealed) {
        FinishPayload(copy);
        return EVENT_STATUS_NOT_RUNNING;
    }
    Enqueue(queued, nullptr);
    return EVENT_STATUS_ACCEPTED;
}

void Harness::Post(const PluginEvent* event, EventResult* result) {
    if (!result) {
        AddFinding(ZH_FINDING_NO_RESULT,
                   "a post without a result block" +
                       (event ? " (code " + Hex(event->code) + ")" : std::string()) +
                       ": the core does not carry it out");
        return;
    }
    if (!event) {
        result->status = EVENT_STATUS_BAD_ARGUMENT;
        return;
    }
    // The poster may change its record while the harness works: read it once.
    PluginEvent queued;
    memcpy(&queued, event, sizeof queued);
    Record record;
    record.post.event = queued;
    record.post.thread = t_kind;
    record.post.worker = t_worker && t_worker->entry == kRead ? t_worker->requestId : 0;
    if (queued.payload && queued.payloadLength && queued.categories != EVENT_RELEASE)
        record.bytes.assign(static_cast<const char*>(queued.payload), queued.payloadLength);
    bool closed;
    {
        zv::MutexLock lock(&m_lock);
        closed = m_closed;
    }
    if (closed)
        AddFinding(ZH_FINDING_AFTER_CLOSE, "a post of code " + Hex(queued.code) + " from " +
                                               ThreadName(t_kind) + " after Close returned");
    int32_t status;
    if (queued.categories == EVENT_RELEASE) {
        Release(queued.payload, queued.source);
        status = EVENT_STATUS_ACCEPTED;
    } else if (closed) {
        status = EVENT_STATUS_NOT_RUNNING;
    } else {
        status = Decide(queued);
    }
    result->status = status;
    record.post.status = status;
    zv::MutexLock lock(&m_lock);
    record.post.time = m_time;
    m_posts.push_back(std::move(record));
    Record& kept = m_posts.back();
    if (queued.categories == EVENT_RELEASE)
        kept.post.event.payload = event->payload;
    else
        kept.post.event.payload = kept.bytes.empty() ? nullptr : kept.bytes.data();
    m_changed.SignalAll();
}

int Harness::Deliver(const PluginEvent& event, uint32_t* kept) {
    if (kept) *kept = 0;
    {
        zv::MutexLock lock(&m_lock);
        if (m_stage != Stage::kOpen || m_sealed) return ZH_CALL_REFUSED;
    }
    if (event.source == 0) {
        if (event.categories == EVENT_CANCEL) {
            m_replies.Cancel(event.requestId);
            return ZH_CALL_CANCEL;
        }
        bool started;
        const int32_t status = StartRequest(event, &started);
        if (status == EVENT_STATUS_NOT_RUNNING) return ZH_CALL_REFUSED;
        return started ? ZH_CALL_READ : ZH_CALL_NONE;
    }
    PluginEvent queued = event;
    queued.payload = CopyPayload(event.payload, event.payloadLength);
    queued.payloadLength = queued.payload ? event.payloadLength : 0;
    std::shared_ptr<Queued> waiter;
    Enqueue(queued, &waiter);
    zv::MutexLock lock(&m_lock);
    while (!waiter->done) m_changed.Wait(&m_lock);
    if (kept) *kept = waiter->keep;
    return waiter->call;
}

void Harness::Log(int priority, const char* text) {
    // Shown as the core's foreground log would show it, and kept for the test.
    fprintf(stderr, "%s: %s\n", m_fileName.c_str(), text ? text : "");
    zv::MutexLock lock(&m_lock);
    m_log.emplace_back(priority & LOG_PRIMASK, text ? text : "");
}

}  // namespace zh

// The core's exported functions, served by the harness of the process.
extern "C" __attribute__((visibility("default"))) int32_t FlatPluginEvent(const PluginEvent* event,
                                                                          EventResult* result) {
    zh::Harness* harness = zh::Harness::EnterPost();
    if (!harness) {
        if (result) result->status = EVENT_STATUS_NOT_RUNNING;
        return 0;
    }
    harness->Post(event, result);
    zh::Harness::LeavePost();
    return 0;
}

extern "C" __attribute__((visibility("default"))) void zovtar_plugin_log(int priority,
                                                                         const char* text) {
    zh::Harness* harness = zh::Harness::EnterPost();
    if (!harness) {
        fprintf(stderr, "%s\n", text ? text : "");
        return;
    }
    harness->Log(priority, text);
    zh::Harness::LeavePost();
}
