// Stream gate: per-source counts, admission and the end of a stream.
#include "events/StreamGate.h"

#include <new>

#include "plugin/zovtar_plugin.h"

int32_t StreamGate::Admit(uint32_t source, bool isStart, bool throttled) {
    zv::MutexLock lock(&m_lock);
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
        if (it->second >= kAdmittedAfterStart) {
            m_streams.erase(it);
            return EVENT_STATUS_STREAM_ENDED;
        }
        ++it->second;
    }
    if (throttled) {
        m_streams.erase(it);
        return EVENT_STATUS_THROTTLED;
    }
    return EVENT_STATUS_ACCEPTED;
}

void StreamGate::Drop(uint32_t source) {
    zv::MutexLock lock(&m_lock);
    m_streams.erase(source);
}

size_t StreamGate::OpenStreams() {
    zv::MutexLock lock(&m_lock);
    return m_streams.size();
}
