// The harness's life: Open, the delivery thread, the workers, Close and Unload.
#include "harness/Harness.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cxxabi.h>
#include <atomic>
#include <fstream>
#include <sstream>

#include "events/Match.h"
#include "harness/ThreadKind.h"

// What the core's executable exports to plugins, served by the harness: a
// plugin that looks the core up by name (dlsym) finds the harness.
extern "C" {
__attribute__((visibility("default"))) void* g_pDVRCore = nullptr;
}

namespace zh {

namespace {

// Every worker has the stack a worker of the core has, so that a Read that
// needs more fails here as it would on the appliance.
constexpr size_t kWorkerStack = 256 * 1024;

std::atomic<Harness*> g_current{nullptr};

}  // namespace

Harness* Harness::Current() { return g_current.load(std::memory_order_acquire); }

bool Harness::Install(Harness* harness) {
    Harness* none = nullptr;
    if (!g_current.compare_exchange_strong(none, harness, std::memory_order_acq_rel)) return false;
    __atomic_store_n(&g_pDVRCore, static_cast<void*>(harness), __ATOMIC_RELEASE);
    return true;
}

Harness::Harness() = default;

Harness::~Harness() {
    if (m_stage == Stage::kLoaded || m_stage == Stage::kOpen) Close();
    if (m_stage == Stage::kClosed) Unload();
    __atomic_store_n(&g_pDVRCore, static_cast<void*>(nullptr), __ATOMIC_RELEASE);
    g_current.store(nullptr, std::memory_order_release);
    // Posts already inside the harness end before its parts go.
    WaitPostsOut();
    // A thread of the plugin that still runs may still read what it kept.
    if (m_library) return;
    m_payloadRefs.Clear([this](const void* payload) { FinishPayload(payload); });
    zv::MutexLock lock(&m_lock);
    for (auto& [copy, length] : m_copies) free(const_cast<void*>(copy));
    m_copies.clear();
}

bool Harness::Call(Entry entry, const void* request, void* reply, int32_t* result) {
    PluginEntry function = m_entries[entry];
    if (!function) return true;
    try {
        const int32_t value = function(request, reply);
        if (result) *result = value;
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        AddFinding(ZH_FINDING_THROW, std::string(zovtar_entry_name(entry)) + " threw an exception");
        return false;
    }
}

int32_t Harness::Open() {
    if (m_stage != Stage::kLoaded) return ZH_MISUSE;
    OpenRequest request = ZOVTAR_OPEN_REQUEST_INIT;
    OpenReply reply = ZOVTAR_OPEN_REPLY_INIT;
    int32_t code = 0;
    {
        ThreadKindScope caller(ZH_THREAD_CALLER);
        if (!Call(kOpen, &request, &reply, &code)) code = -1;
    }
    m_stage = Stage::kOpen;
    // Events posted so far are delivered once the plugin is open.
    if (pthread_create(&m_delivery, nullptr, &Harness::DeliveryMain, this) == 0)
        m_deliveryStarted = true;
    else
        AddFinding(ZH_FINDING_THREAD, "the harness could not start its delivery thread");
    if (m_descriptor.readEvents && m_entries[kRead]) {
        auto worker = std::make_unique<Worker>();
        worker->entry = kRead;
        StartWorker(std::move(worker));
    }
    return code;
}

void Harness::NoteOwnThread() {
    const pid_t tid = gettid();
    zv::MutexLock lock(&m_lock);
    m_ownThreads.insert(tid);
}

void* Harness::DeliveryMain(void* self) {
    static_cast<Harness*>(self)->NoteOwnThread();
    ThreadKindScope delivery(ZH_THREAD_DELIVERY);
    static_cast<Harness*>(self)->DeliveryLoop();
    return nullptr;
}

void Harness::DeliveryLoop() {
    for (;;) {
        std::shared_ptr<Queued> next;
        {
            zv::MutexLock lock(&m_lock);
            while (m_queue.empty() && !m_deliveryEnd) m_changed.Wait(&m_lock);
            if (m_queue.empty()) return;
            next = m_queue.front();
            m_queue.pop_front();
            m_delivering = true;
        }
        DeliverOne(*next);
        zv::MutexLock lock(&m_lock);
        next->done = true;
        m_delivering = false;
        m_changed.SignalAll();
    }
}

void Harness::DeliverOne(Queued& queued) {
    const PluginEvent& event = queued.event;
    const void* payload = event.payload;
    const DeliveryCall call =
        ChooseDelivery(event.source, event.categories, event.code, m_descriptor);
    const Entry entry = call == DeliveryCall::kWrite ? kWrite : kIoctl;
    if (call == DeliveryCall::kNone || !m_entries[entry]) {
        if (payload) FinishPayload(payload);
        return;
    }
    const ModuleId id = m_descriptor.id;
    // The holds of a delivery pass, as the core takes them: the core's and
    // the plugin's from before the call, the plugin's dropped after it
    // unless it kept the payload.
    if (payload) {
        char what[96];
        snprintf(what, sizeof what, "%s of code 0x%08X (%u bytes)",
                 call == DeliveryCall::kWrite ? "Write" : "IOCTL",
                 static_cast<unsigned>(event.code), static_cast<unsigned>(event.payloadLength));
        {
            zv::MutexLock lock(&m_lock);
            m_holds[payload] = Hold{what, false};
        }
    }
    // The holds of the pass, by the same steps as the core's delivery pass.
    PayloadRefs::Pass pass(m_payloadRefs, payload, ZOVTAR_CORE_ID);
    pass.Before(id);
    uint32_t keep = 0;
    if (call == DeliveryCall::kWrite) {
        WriteRequest request = WriteRequestFor(event);
        WriteReply reply = ZOVTAR_WRITE_REPLY_INIT;
        if (Call(kWrite, &request, &reply)) keep = reply.keep;
        queued.call = ZH_CALL_WRITE;
    } else {
        const uint32_t code = call == DeliveryCall::kBroadcastOthers ? IOCTL_CODE_BROADCAST_OTHERS
                                                                     : IOCTL_CODE_BROADCAST_ALL;
        IoctlRequest request =
            ZOVTAR_IOCTL_BROADCAST_REQUEST_INIT(code, event.payloadLength, payload);
        IoctlReply reply = ZOVTAR_IOCTL_REPLY_INIT(code);
        if (Call(kIoctl, &request, &reply)) keep = reply.keep;
        queued.call = static_cast<int>(code);
    }
    queued.keep = keep;
    pass.After(keep != 0);
    if (!payload) return;
    {
        // Not kept, or released before the call returned: the plugin holds
        // nothing of it any more.
        zv::MutexLock lock(&m_lock);
        auto hold = m_holds.find(payload);
        if (hold != m_holds.end() && (!keep || hold->second.released)) m_holds.erase(hold);
    }
    if (pass.Finish()) FinishPayload(payload);
}

bool Harness::StartWorker(std::unique_ptr<Worker> worker) {
    Worker* started = worker.get();
    started->harness = this;
    {
        zv::MutexLock lock(&m_lock);
        if (m_gateClosed) return false;
        m_workers.push_back(std::move(worker));
        ++m_running;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWorkerStack);
    const int error = pthread_create(&started->thread, &attr, &Harness::WorkerMain, started);
    pthread_attr_destroy(&attr);
    if (error == 0) return true;
    zv::MutexLock lock(&m_lock);
    --m_running;
    for (auto it = m_workers.begin(); it != m_workers.end(); ++it)
        if (it->get() == started) {
            m_workers.erase(it);
            break;
        }
    return false;
}

void* Harness::WorkerMain(void* self) {
    Worker* worker = static_cast<Worker*>(self);
    Harness* harness = worker->harness;
    harness->NoteOwnThread();
    {
        ThreadKindScope kind(ZH_THREAD_WORKER, worker);
        if (worker->slot) ReplyGate::Bind(worker->slot);
        if (worker->entry == kRead) {
            const ReadRequest request = ZOVTAR_READ_REQUEST_INIT(
                worker->payload.size(), worker->hasPayload ? worker->payload.data() : nullptr,
                worker->requestId);
            ReadReply reply = ZOVTAR_READ_REPLY_INIT;
            harness->Call(kRead, &request, &reply);
        } else {
            const IoctlRequest request = ZOVTAR_IOCTL_STARTUP_REQUEST_INIT;
            IoctlReply reply = ZOVTAR_IOCTL_REPLY_INIT(IOCTL_CODE_STARTUP);
            harness->Call(kIoctl, &request, &reply);
        }
        if (worker->slot) harness->m_replies.Release(worker->slot);
        worker->slot = nullptr;
    }
    zv::MutexLock lock(&harness->m_lock);
    --harness->m_running;
    harness->m_changed.SignalAll();
    return nullptr;
}

void Harness::JoinWorkers() {
    // A worker may start others (a request the plugin takes itself): join
    // until none is left.
    for (;;) {
        std::vector<std::unique_ptr<Worker>> taken;
        {
            zv::MutexLock lock(&m_lock);
            taken.swap(m_workers);
        }
        if (taken.empty()) return;
        for (auto& worker : taken) pthread_join(worker->thread, nullptr);
    }
}

void Harness::WaitWorkers() { JoinWorkers(); }

void Harness::Drain() {
    zv::MutexLock lock(&m_lock);
    while (m_deliveryStarted && !m_deliveryEnd && (!m_queue.empty() || m_delivering))
        m_changed.Wait(&m_lock);
}

int Harness::Close() {
    if (m_stage != Stage::kLoaded && m_stage != Stage::kOpen) return ZH_MISUSE;
    m_stage = Stage::kStopping;
    {
        // From here every post is refused; the delivery thread delivers what
        // was accepted and ends.
        zv::MutexLock lock(&m_lock);
        m_sealed = true;
        m_deliveryEnd = true;
        m_changed.SignalAll();
    }
    if (m_deliveryStarted) pthread_join(m_delivery, nullptr);
    m_deliveryStarted = false;
    // Never delivered (the plugin was not opened): the copies end here.
    std::deque<std::shared_ptr<Queued>> left;
    {
        zv::MutexLock lock(&m_lock);
        left.swap(m_queue);
    }
    for (auto& queued : left)
        if (queued->event.payload) FinishPayload(queued->event.payload);
    m_replies.Close();
    {
        zv::MutexLock lock(&m_lock);
        m_gateClosed = true;
    }
    CloseRequest request = ZOVTAR_CLOSE_REQUEST_INIT;
    CloseReply reply = ZOVTAR_CLOSE_REPLY_INIT;
    {
        ThreadKindScope caller(ZH_THREAD_CALLER);
        Call(kClose, &request, &reply);
    }
    m_stage = Stage::kClosed;
    zv::MutexLock lock(&m_lock);
    m_closed = true;
    for (const auto& [payload, hold] : m_holds)
        AddFindingLocked(ZH_FINDING_HELD, "a payload kept in " + hold.what +
                                              " was not released by the end of Close");
    return ZH_OK;
}

std::set<pid_t> Harness::ProcessThreads() {
    std::set<pid_t> threads;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return threads;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const pid_t tid = static_cast<pid_t>(atol(entry->d_name));
        // A thread that is exiting (joined, or about to be reaped) is gone
        // for the plugin: the kernel marks it before it wakes its joiner.
        std::ifstream stat("/proc/self/task/" + std::string(entry->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t end = text.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(text.substr(end + 2));
        std::string state;
        unsigned long skip = 0, flags = 0;
        fields >> state;
        for (int i = 0; i < 5; ++i) fields >> skip;  // ppid pgrp session tty_nr tpgid
        fields >> flags;
        constexpr unsigned long kExiting = 0x4;  // PF_EXITING
        if (state == "Z" || state == "X" || (flags & kExiting)) continue;
        threads.insert(tid);
    }
    closedir(dir);
    return threads;
}

int Harness::Unload() {
    if (m_stage != Stage::kClosed) return ZH_MISUSE;
    // A Read let in before Close may still run, as in the core: Unload may
    // be what ends it, so the workers are waited for after it, before the
    // library goes.
    UnloadRequest request = ZOVTAR_UNLOAD_REQUEST_INIT;
    UnloadReply reply = ZOVTAR_UNLOAD_REPLY_INIT;
    {
        ThreadKindScope caller(ZH_THREAD_CALLER);
        Call(kUnload, &request, &reply);
    }
    JoinWorkers();
    m_stage = Stage::kUnloaded;
    bool running = false;
    std::set<pid_t> own;
    {
        zv::MutexLock lock(&m_lock);
        own = m_ownThreads;
    }
    for (pid_t tid : ProcessThreads()) {
        if (m_threadsBefore.count(tid) || own.count(tid)) continue;
        std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
        std::string name;
        std::getline(comm, name);
        running = true;
        AddFinding(ZH_FINDING_THREAD, "thread " + std::to_string(tid) + " (" + name +
                                          "), started after Load, still runs after Unload: the "
                                          "library is not released");
    }
    // Releasing the library under a running thread of it would crash that
    // thread; the core's stop would too.
    if (running) return ZH_OK;
    if (m_library) dlclose(m_library);
    m_library = nullptr;
    // No plugin is loaded: what it kept can no longer be released.
    m_payloadRefs.Clear([this](const void* payload) { FinishPayload(payload); });
    return ZH_OK;
}

}  // namespace zh
