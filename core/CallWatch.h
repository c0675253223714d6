// Which plugin call each thread is in: a slot per thread, a watch that
// notices calls that do not return, and the names the two can rely on.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <vector>

#include <wx/string.h>

#include "base/Mutex.h"
#include "base/pt.h"
#include "core/CallSampler.h"

// The plugin call a thread is in. Only its own thread writes it: before the
// call and after it, with plain stores (no lock, no clock, no system call),
// so the delivery path pays nothing measurable for it. `seq` is odd while the
// thread is inside a call; the name and the entry are those of that call.
// Other threads read it by the sequence (CallWatch); a signal handler of the
// same thread reads it directly.
struct CallSlot {
    std::atomic<const char*> name{nullptr};  // Interned: valid for the process's life.
    std::atomic<uint32_t> entry{0};          // PluginEntryIndex.
    std::atomic<uint32_t> seq{0};

    void Begin(const char* pluginName, uint32_t entryIndex) {
        // Release stores, paired with the reader's acquire loads: a reader
        // that sees this call's name sees the end of the call before it.
        // (Not a fence: ThreadSanitizer does not model fences.)
        name.store(pluginName, std::memory_order_release);
        entry.store(entryIndex, std::memory_order_release);
        seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    void End() { seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
};

// The calling thread's slot. Static TLS of the executable, constant
// initialised: reading it costs no call and is safe in a signal handler.
extern constinit thread_local CallSlot g_callSlot;
inline CallSlot& CurrentCallSlot() { return g_callSlot; }

// A lasting copy of a plugin's file name in UTF-8, the same pointer for the
// same name. The copies are never freed, so a slot may keep pointing at one
// after its call, and a signal handler may read it. [main]
const char* InternPluginName(const wxString& fileName);

// Notices calls that do not return. A thread of its own looks at the slots
// of the registered threads (the main thread, the delivery thread, the
// workers while they make their call) a few times a second; a call seen
// running for the bound gets a warning naming the plugin, the entry and the
// thread, again at each repeat while it lasts, and an info record once it
// returns. Workers can be many at once (each request event has one): theirs
// are summed up per plugin and entry, one warning per repeat naming the
// longest call and how many more there are, and one record for those that
// returned. Nothing is cut short: the records are all it does. It takes only
// its own lock, which no plugin call holds, and logs with that lock released.
class CallWatch {
public:
    // The bound and the repeat, in seconds. ZOVTAR_STALL_NOTICE_SECONDS=N
    // sets both to N (for tests).
    static constexpr int kBoundSeconds = 5;
    static constexpr int kRepeatSeconds = 30;

    CallWatch() = default;
    ~CallWatch() { Stop(); }
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;

    // [main] Starts and stops the watch thread. Stop reports what still runs
    // as returned only once it has.
    void Start() EXCLUDES(m_lock);
    void Stop() EXCLUDES(m_lock);

    // [the thread itself] Puts the calling thread's slot under watch as
    // `role` ("main", "delivery", "worker"), and takes it off again; off
    // before the thread ends.
    void Watch(const char* role) EXCLUDES(m_lock);
    void Unwatch() EXCLUDES(m_lock);

    // [any] The plugin calls that the watched threads are in now, one text
    // each: "plugin P1.so Close has not returned after 12 s (main thread
    // 345)". The time counts from when the watch first saw the call (0 for
    // one it has not seen yet). Works whether the watch thread runs or not.
    std::vector<wxString> RunningCalls() EXCLUDES(m_lock);

    // The call the thread watched as `role` is in, and how long the watch
    // has seen it running; `ms` is 0 when it is in none, or in one the watch
    // has not looked at yet. [any] The scheduler's keep-alive to the service
    // manager asks it for the delivery thread.
    struct HeldCall {
        const char* name = nullptr;
        uint32_t entry = 0;
        int64_t ms = 0;
    };
    HeldCall CallOf(const char* role) EXCLUDES(m_lock);
    // "Write", "Close": the name of an entry (PluginEntryIndex).
    static const char* EntryText(uint32_t entry);

    // The statistical profile of the calls: looks taken and the tallies per
    // plugin, since the core started; and the workers in a call now, per
    // plugin and entry. Asking for it keeps the looks going at kSampleHz
    // for kSampleSeconds more. [any]
    static constexpr int kSampleHz = 1000;
    static constexpr int kSampleSeconds = 3;
    struct Profile {
        uint64_t looks = 0;
        std::vector<CallSampler::Tally> tallies;
        struct Busy {
            const char* name;
            uint32_t entry;
            uint32_t workers;
        };
        std::vector<Busy> busy;
    };
    Profile TakeProfile() EXCLUDES(m_lock);
    // Whether the slot of the calling thread is the one watched as `role`. [any]
    bool IsWatchedAs(const char* role) EXCLUDES(m_lock);

    // The seconds ZOVTAR_STALL_NOTICE_SECONDS asks for, or `fallback`.
    static int SecondsFromEnvironment(int fallback);

private:
    struct Watched {
        CallSlot* slot;
        pid_t tid;
        const char* role;
        char threadName[16] = {};  // As `ps -L` shows it, when the watch began.
        uint32_t seq = 0;          // Last sequence seen.
        int64_t since = 0;         // When the call of `seq` was first seen (ms).
        int64_t noticed = 0;       // When its last warning went out; 0: none.
        const char* name = nullptr;
        uint32_t entry = 0;
        bool summed = false;  // A worker: its records are summed up per plugin and entry.
    };
    // The summed-up records of the workers' calls of one plugin and entry.
    struct WorkerCalls {
        const char* name;
        uint32_t entry;
        int64_t warned = 0;  // When its last warning went out; 0: none.
        int returned = 0;    // Noticed calls that returned since the last record of them.
        int64_t longestReturnedMs = 0;
        pid_t returnedTid = 0;  // The thread of the last of them.
        char returnedThreadName[16] = {};
    };
    class Thread;

    void Loop(pt::thread& self) EXCLUDES(m_lock);
    // One look at every slot; the records to log go to `warnings` and `infos`.
    void Look(int64_t now, std::vector<wxString>& warnings, std::vector<wxString>& infos)
        REQUIRES(m_lock);
    // The workers' part of a look: one warning per plugin and entry.
    void LookAtWorkers(int64_t now, std::vector<wxString>& warnings, std::vector<wxString>& infos)
        REQUIRES(m_lock);
    WorkerCalls& WorkerCallsOf(const char* name, uint32_t entry) REQUIRES(m_lock);
    // A noticed call of a worker returned after `ms`.
    void CountReturned(const Watched& w, int64_t ms) REQUIRES(m_lock);

    // One look of the sampler at every watched slot.
    void Sample() REQUIRES(m_lock);

    zv::Mutex m_lock;
    std::vector<Watched> m_watched GUARDED_BY(m_lock);
    CallSampler m_sampler GUARDED_BY(m_lock);
    std::vector<CallSampler::Watched> m_sampled GUARDED_BY(m_lock);  // Reused by Sample.
    // Until when (monotonic ms) the sampler looks at kSampleHz. Written by
    // TakeProfile, read by the watch thread: a deadline with nothing
    // published through it, so relaxed order is enough.
    std::atomic<int64_t> m_sampleUntilMs{0};
    std::vector<WorkerCalls> m_workerCalls GUARDED_BY(m_lock);
    int m_boundMs = kBoundSeconds * 1000;    // Set by Start, before the thread.
    int m_repeatMs = kRepeatSeconds * 1000;  // Set by Start, before the thread.
    Thread* m_thread = nullptr;              // [main]
};

// Watches the calling thread for the life of the object.
class WatchedThread {
public:
    WatchedThread(CallWatch& watch, const char* role) : m_watch(watch) { m_watch.Watch(role); }
    ~WatchedThread() { m_watch.Unwatch(); }
    WatchedThread(const WatchedThread&) = delete;
    WatchedThread& operator=(const WatchedThread&) = delete;

private:
    CallWatch& m_watch;
};
