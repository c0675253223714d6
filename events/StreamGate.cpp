// Stream gate: per-source counts, admission and the end of a stream.
#include "events/StreamGate.h"

#include <new>

#include "plugin/zovtar_plugin.h"

// An entry in m_streams means the source's stream is open; its value counts the data admitted
// since the start. Admit holds the lock across both Decide, which updates that map, and the
// counting of a refusal. Drop and RefuseThrottled take back an earlier admission, so they erase
// the entry and count for themselves. A throttled post enters two tallies: m_throttled, which
// TakeThrottled empties, and m_refused, which is never reset.
int32_t StreamGate::Admit(uint32_t source, bool isStart, bool throttled) {
    zv::MutexLock lock(&m_lock);
    const int32_t status = Decide(source, isStart, throttled);
    if (status != EVENT_STATUS_ACCEPTED) CountRefused(source, status);
    return status;
}

int32_t StreamGate::Decide(uint32_t source, bool isStart, bool throttled) {
    auto it = m_streams.find(source);
    if (isStart) {
        if (it != m_streams.end())
            it->second = 0;
        else
            try {
                it = m_streams.emplace(source, 0).first;
            } catch (const std::bad_alloc&) {
                // The post fails as a whole; nothing is thrown to the poster.
                return EVENT_STATUS_NO_MEMORY;
            }
    } else {
        if (it == m_streams.end()) return EVENT_STATUS_STREAM_NOT_STARTED;
        // The 766th post after a start finds 765 and is admitted; the 767th finds 766 and ends the
        // stream, so the 768th gets STREAM_NOT_STARTED.
        if (it->second >= kAdmittedAfterStart) {
            m_streams.erase(it);
            return EVENT_STATUS_STREAM_ENDED;
        }
        ++it->second;
    }
    if (throttled) {
        // `it` is valid on both paths here. A throttled start closes its stream too, so data after
        // it is refused until another start is accepted.
        m_streams.erase(it);
        CountThrottled(source);
        return EVENT_STATUS_THROTTLED;
    }
    return EVENT_STATUS_ACCEPTED;
}

void StreamGate::Drop(uint32_t source) {
    zv::MutexLock lock(&m_lock);
    m_streams.erase(source);
    CountRefused(source, EVENT_STATUS_NO_MEMORY);
}

void StreamGate::RefuseThrottled(uint32_t source) {
    zv::MutexLock lock(&m_lock);
    m_streams.erase(source);
    CountThrottled(source);
    CountRefused(source, EVENT_STATUS_THROTTLED);
}

void StreamGate::CountRefused(uint32_t source, int32_t status) {
    // The columns follow the order documented for Refused::byStatus; NO_MEMORY takes the last by
    // default.
    const int column = status == EVENT_STATUS_STREAM_NOT_STARTED ? 0
                       : status == EVENT_STATUS_STREAM_ENDED     ? 1
                       : status == EVENT_STATUS_THROTTLED        ? 2
                                                                 : 3;
    for (size_t i = 0; i < m_refusedSources; ++i)
        if (m_refused[i].source == source) {
            ++m_refused[i].byStatus[column];
            return;
        }
    if (m_refusedSources == m_refused.size()) return;
    Refused& fresh = m_refused[m_refusedSources++];
    fresh.source = source;
    ++fresh.byStatus[column];
}

std::vector<StreamGate::Refused> StreamGate::Refusals() {
    std::vector<Refused> out;
    // Reserved for the full table before locking, so the assign below allocates nothing while
    // posters wait.
    out.reserve(kRefusedSources);
    zv::MutexLock lock(&m_lock);
    out.assign(m_refused.begin(), m_refused.begin() + static_cast<ptrdiff_t>(m_refusedSources));
    return out;
}

void StreamGate::CountThrottled(uint32_t source) {
    try {
        ++m_throttled[source];
    } catch (const std::bad_alloc&) {
        // Only the log's count misses it.
    }
}

std::vector<std::pair<uint32_t, uint64_t>> StreamGate::TakeThrottled() {
    std::map<uint32_t, uint64_t> taken;
    {
        zv::MutexLock lock(&m_lock);
        // The swap leaves an empty map, and the list is built after the lock is released.
        taken.swap(m_throttled);
    }
    std::vector<std::pair<uint32_t, uint64_t>> out;
    try {
        out.assign(taken.begin(), taken.end());
    } catch (const std::bad_alloc&) {
        // Without memory for the list these counts go unlogged.
    }
    return out;
}

size_t StreamGate::OpenStreams() {
    zv::MutexLock lock(&m_lock);
    return m_streams.size();
}
