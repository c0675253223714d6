// Per-thread call slots, lasting plugin names and the watch over long calls.
#include "core/CallWatch.h"

#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

#include <deque>
#include <string>

#include <wx/log.h>

#include "base/Clock.h"
#include "core/PluginInfo.h"

constinit thread_local CallSlot g_callSlot;

namespace {

// How often the watch looks at the slots.
const int kLookMilliseconds = 250;

int64_t NowMilliseconds() { return MonotonicNanoseconds() / 1000000; }

zv::Mutex g_namesLock;
// Never freed: a slot or a signal handler may point into it at any time.
std::deque<std::string>* g_names GUARDED_BY(g_namesLock) = nullptr;

const char* EntryName(uint32_t entry) {
    return entry < kEntryCount ? kPluginEntryNames[entry] : "?";
}

}  // namespace

const char* InternPluginName(const wxString& fileName) {
    const std::string text = fileName.utf8_string();
    zv::MutexLock hold(&g_namesLock);
    if (!g_names) g_names = new std::deque<std::string>;
    for (const std::string& name : *g_names)
        if (name == text) return name.c_str();
    return g_names->emplace_back(text).c_str();
}

class CallWatch::Thread : public pt::thread {
public:
    explicit Thread(CallWatch* watch) : pt::thread(false), m_watch(watch) { setname("zv-watch"); }
    ~Thread() override { waitfor(); }
    bool Pause(int milliseconds) { return relax(milliseconds); }

protected:
    void execute() override { m_watch->Loop(*this); }

private:
    CallWatch* m_watch;
};

int CallWatch::SecondsFromEnvironment(int fallback) {
    const char* text = getenv("ZOVTAR_STALL_NOTICE_SECONDS");
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long seconds = strtol(text, &end, 10);
    return *end == '\0' && seconds > 0 && seconds <= 86400 ? static_cast<int>(seconds) : fallback;
}

void CallWatch::Start() {
    if (m_thread) return;
    m_boundMs = SecondsFromEnvironment(kBoundSeconds) * 1000;
    m_repeatMs = SecondsFromEnvironment(kRepeatSeconds) * 1000;
    // The process's log target, made now on the main thread if there is
    // none yet: the watch thread takes it as its own when it starts, and
    // without one its records would wait for the main thread to flush them.
    wxLog::GetActiveTarget();
    m_thread = new Thread(this);
    if (!m_thread->start()) {
        delete m_thread;
        m_thread = nullptr;
    }
}

void CallWatch::Stop() {
    if (!m_thread) return;
    m_thread->signal();
    delete m_thread;  // Joins it.
    m_thread = nullptr;
}

namespace {

// "delivery thread 812 named zv-delivery": the role, the kernel's id and the
// name that ps -L and top -H show beside it.
wxString ThreadText(const char* role, pid_t tid, const char* name) {
    wxString text = wxString::Format("%s thread %d", role, static_cast<int>(tid));
    if (name && name[0]) text += " named " + wxString::FromUTF8(name);
    return text;
}

}  // namespace

void CallWatch::Watch(const char* role) {
    Watched watched{};
    watched.slot = &CurrentCallSlot();
    watched.tid = gettid();
    watched.role = role;
    // The name its thread was given at its start ("zv-delivery", "zv-r:recorder");
    // the main thread's is the executable's.
    prctl(PR_GET_NAME, watched.threadName, 0, 0, 0);
    watched.threadName[sizeof watched.threadName - 1] = '\0';
    watched.summed = strcmp(role, "worker") == 0;
    watched.seq = watched.slot->seq.load(std::memory_order_acquire);
    zv::MutexLock hold(&m_lock);
    for (Watched& w : m_watched)
        if (w.slot == watched.slot) {
            w = watched;
            return;
        }
    m_watched.push_back(watched);
}

void CallWatch::Unwatch() {
    CallSlot* slot = &CurrentCallSlot();
    std::vector<wxString> infos;
    {
        zv::MutexLock hold(&m_lock);
        for (auto it = m_watched.begin(); it != m_watched.end(); ++it) {
            if (it->slot != slot) continue;
            // A call noticed and returned since the last look is reported
            // as returned before the thread goes; a worker's at the next look.
            if (it->noticed && it->summed) {
                CountReturned(*it, NowMilliseconds() - it->since);
            } else if (it->noticed) {
                const int seconds = static_cast<int>((NowMilliseconds() - it->since) / 1000);
                infos.push_back(wxString::Format(
                    "plugin %s %s returned after %d s (%s)", wxString::FromUTF8(it->name),
                    EntryName(it->entry), seconds, ThreadText(it->role, it->tid, it->threadName)));
            }
            m_watched.erase(it);
            break;
        }
    }
    for (const wxString& info : infos) wxLogMessage("%s", info);
}

const char* CallWatch::EntryText(uint32_t entry) { return EntryName(entry); }

CallWatch::HeldCall CallWatch::CallOf(const char* role) {
    const int64_t now = NowMilliseconds();
    zv::MutexLock hold(&m_lock);
    for (const Watched& w : m_watched) {
        if (strcmp(w.role, role) != 0) continue;
        // As in RunningCalls: name and entry read between two loads of the
        // sequence; a call the watch has not seen yet counts as just begun.
        for (int attempt = 0; attempt < 8; ++attempt) {
            const uint32_t seq = w.slot->seq.load(std::memory_order_acquire);
            if (!(seq & 1)) return {};
            const char* name = w.slot->name.load(std::memory_order_acquire);
            const uint32_t entry = w.slot->entry.load(std::memory_order_acquire);
            if (w.slot->seq.load(std::memory_order_relaxed) != seq) continue;
            return {name, entry, seq == w.seq ? now - w.since : 0};
        }
        return {};
    }
    return {};
}

std::vector<wxString> CallWatch::RunningCalls() {
    // Workers can be many: the first few are named, the others counted.
    const size_t kNamedWorkers = 16;
    std::vector<wxString> calls;
    size_t workers = 0;
    const int64_t now = NowMilliseconds();
    zv::MutexLock hold(&m_lock);
    for (const Watched& w : m_watched) {
        if (w.summed && (w.slot->seq.load(std::memory_order_acquire) & 1) &&
            ++workers > kNamedWorkers)
            continue;
        // The name and entry of one call: read between two loads of the
        // sequence, again if a call ended or began in between.
        for (int attempt = 0; attempt < 8; ++attempt) {
            const uint32_t seq = w.slot->seq.load(std::memory_order_acquire);
            if (!(seq & 1)) break;  // Not in a call.
            const char* name = w.slot->name.load(std::memory_order_acquire);
            const uint32_t entry = w.slot->entry.load(std::memory_order_acquire);
            if (w.slot->seq.load(std::memory_order_relaxed) != seq) continue;
            const int64_t running = seq == w.seq ? now - w.since : 0;
            calls.push_back(wxString::Format("plugin %s %s has not returned after %d s (%s)",
                                             wxString::FromUTF8(name ? name : "?"),
                                             EntryName(entry), static_cast<int>(running / 1000),
                                             ThreadText(w.role, w.tid, w.threadName)));
            break;
        }
    }
    if (workers > kNamedWorkers)
        calls.push_back(
            wxString::Format("%d more worker calls", static_cast<int>(workers - kNamedWorkers)));
    return calls;
}

void CallWatch::Loop(pt::thread& self) {
    auto& thread = static_cast<Thread&>(self);
    std::vector<wxString> warnings;
    std::vector<wxString> infos;
    int64_t nextLook = 0;
    while (!self.get_signaled()) {
        const int64_t now = NowMilliseconds();
        if (now < m_sampleUntilMs.load(std::memory_order_relaxed)) {
            // Profiling: a sample every pause, the stall look at its own pace.
            {
                zv::MutexLock hold(&m_lock);
                Sample();
            }
            if (now < nextLook) {
                thread.Pause(1000 / kSampleHz);
                continue;
            }
        }
        nextLook = now + kLookMilliseconds;
        {
            zv::MutexLock hold(&m_lock);
            Look(now, warnings, infos);
        }
        // Logged without the lock: the log target takes locks of its own.
        for (const wxString& info : infos) wxLogMessage("%s", info);
        for (const wxString& warning : warnings) wxLogWarning("%s", warning);
        infos.clear();
        warnings.clear();
        thread.Pause(now < m_sampleUntilMs.load(std::memory_order_relaxed) ? 1000 / kSampleHz
                                                                           : kLookMilliseconds);
    }
}

void CallWatch::Sample() {
    m_sampled.clear();
    for (const Watched& w : m_watched) m_sampled.push_back({w.slot, CallSampler::RoleOf(w.role)});
    m_sampler.Look(m_sampled);
}

CallWatch::Profile CallWatch::TakeProfile() {
    m_sampleUntilMs.store(NowMilliseconds() + kSampleSeconds * 1000, std::memory_order_relaxed);
    Profile profile;
    zv::MutexLock hold(&m_lock);
    profile.looks = m_sampler.Looks();
    profile.tallies = m_sampler.Tallies();
    for (const Watched& w : m_watched) {
        if (!w.summed) continue;
        const uint32_t seq = w.slot->seq.load(std::memory_order_acquire);
        if (!(seq & 1)) continue;
        const char* name = w.slot->name.load(std::memory_order_acquire);
        const uint32_t entry = w.slot->entry.load(std::memory_order_acquire);
        if (w.slot->seq.load(std::memory_order_relaxed) != seq || !name) continue;
        bool counted = false;
        for (Profile::Busy& busy : profile.busy)
            if (busy.name == name && busy.entry == entry) {
                ++busy.workers;
                counted = true;
            }
        if (!counted) profile.busy.push_back({name, entry, 1});
    }
    return profile;
}

bool CallWatch::IsWatchedAs(const char* role) {
    const CallSlot* mine = &CurrentCallSlot();
    zv::MutexLock hold(&m_lock);
    for (const Watched& w : m_watched)
        if (w.slot == mine) return strcmp(w.role, role) == 0;
    return false;
}

void CallWatch::Look(int64_t now, std::vector<wxString>& warnings, std::vector<wxString>& infos) {
    for (Watched& w : m_watched) {
        const uint32_t seq = w.slot->seq.load(std::memory_order_acquire);
        if (seq != w.seq) {
            if (w.noticed && w.summed) {
                CountReturned(w, now - w.since);
            } else if (w.noticed) {
                const int seconds = static_cast<int>((now - w.since) / 1000);
                infos.push_back(wxString::Format("plugin %s %s returned after %d s (%s)",
                                                 wxString::FromUTF8(w.name), EntryName(w.entry),
                                                 seconds, ThreadText(w.role, w.tid, w.threadName)));
            }
            w.seq = seq;
            w.since = now;
            w.noticed = 0;
            continue;
        }
        if (!(seq & 1)) continue;  // Not in a call.
        const int64_t running = now - w.since;
        if (running < m_boundMs) continue;
        // The name and entry of the call of `seq`: read between two loads
        // of the sequence, and kept only if it did not move. Acquire loads
        // keep the second load of the sequence after them.
        auto readCall = [&] {
            const char* name = w.slot->name.load(std::memory_order_acquire);
            const uint32_t entry = w.slot->entry.load(std::memory_order_acquire);
            if (w.slot->seq.load(std::memory_order_relaxed) != seq) return false;
            w.name = name ? name : "?";
            w.entry = entry;
            return true;
        };
        if (w.summed) {
            // Warned about with the others of its plugin and entry, below.
            if (w.noticed || readCall()) WorkerCallsOf(w.name, w.entry);
            continue;
        }
        if (w.noticed && now - w.noticed < m_repeatMs) continue;
        if (!w.noticed && !readCall()) continue;
        w.noticed = now;
        warnings.push_back(wxString::Format("plugin %s %s has not returned after %d s (%s)",
                                            wxString::FromUTF8(w.name), EntryName(w.entry),
                                            static_cast<int>(running / 1000),
                                            ThreadText(w.role, w.tid, w.threadName)));
    }
    LookAtWorkers(now, warnings, infos);
}

CallWatch::WorkerCalls& CallWatch::WorkerCallsOf(const char* name, uint32_t entry) {
    for (WorkerCalls& calls : m_workerCalls)
        if (calls.name == name && calls.entry == entry) return calls;
    return m_workerCalls.emplace_back(WorkerCalls{name, entry});
}

void CallWatch::CountReturned(const Watched& w, int64_t ms) {
    WorkerCalls& calls = WorkerCallsOf(w.name, w.entry);
    ++calls.returned;
    calls.longestReturnedMs = std::max(calls.longestReturnedMs, ms);
    calls.returnedTid = w.tid;
    memcpy(calls.returnedThreadName, w.threadName, sizeof calls.returnedThreadName);
}

void CallWatch::LookAtWorkers(int64_t now, std::vector<wxString>& warnings,
                              std::vector<wxString>& infos) {
    for (WorkerCalls& calls : m_workerCalls) {
        // The workers of this plugin and entry over the bound, the longest first.
        int over = 0;
        Watched* longest = nullptr;
        for (Watched& w : m_watched) {
            if (!w.summed) continue;
            const uint32_t seq = w.slot->seq.load(std::memory_order_acquire);
            if (seq != w.seq || !(seq & 1) || now - w.since < m_boundMs) continue;
            if (w.name != calls.name || w.entry != calls.entry) continue;
            ++over;
            if (!longest || w.since < longest->since) longest = &w;
        }
        const bool due = !calls.warned || now - calls.warned >= m_repeatMs;
        if (calls.returned && (due || !over)) {
            const int seconds = static_cast<int>(calls.longestReturnedMs / 1000);
            if (calls.returned == 1)
                infos.push_back(wxString::Format(
                    "plugin %s %s returned after %d s (%s)", wxString::FromUTF8(calls.name),
                    EntryName(calls.entry), seconds,
                    ThreadText("worker", calls.returnedTid, calls.returnedThreadName)));
            else
                infos.push_back(
                    wxString::Format("plugin %s %s returned after up to %d s (%d worker threads)",
                                     wxString::FromUTF8(calls.name), EntryName(calls.entry),
                                     seconds, calls.returned));
            calls.returned = 0;
            calls.longestReturnedMs = 0;
        }
        if (!over || !due) continue;
        calls.warned = now;
        for (Watched& w : m_watched)
            if (w.summed && w.name == calls.name && w.entry == calls.entry &&
                w.seq == w.slot->seq.load(std::memory_order_acquire) && (w.seq & 1) &&
                now - w.since >= m_boundMs)
                w.noticed = now;
        const int seconds = static_cast<int>((now - longest->since) / 1000);
        if (over == 1)
            warnings.push_back(
                wxString::Format("plugin %s %s has not returned after %d s (%s)",
                                 wxString::FromUTF8(calls.name), EntryName(calls.entry), seconds,
                                 ThreadText("worker", longest->tid, longest->threadName)));
        else
            warnings.push_back(wxString::Format(
                "plugin %s %s has not returned after %d s (%s, and %d more worker threads)",
                wxString::FromUTF8(calls.name), EntryName(calls.entry), seconds,
                ThreadText("worker", longest->tid, longest->threadName), over - 1));
    }
}
