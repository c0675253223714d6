// Stream gate: stream data only after a start, at most 766 events per start,
// nothing while video is throttled.
#include "core/DVRCore.h"

namespace {
// Non-start events admitted after a start before the stream is ended.
constexpr uint32_t kStreamLimit = 765;
}  // namespace

int32_t DVRCore::AdmitStreamEvent(ModuleId source, bool isStart) {
    std::lock_guard<std::mutex> lock(m_streamLock);
    auto it = m_streams.find(source);
    if (isStart) {
        if (it != m_streams.end())
            it->second = 0;
        else
            it = m_streams.emplace(source, 0).first;
    } else {
        if (it == m_streams.end()) return EVENT_STATUS_STREAM_NOT_STARTED;
        if (it->second > kStreamLimit) {
            m_streams.erase(it);
            return EVENT_STATUS_STREAM_ENDED;
        }
        ++it->second;
    }
    if (m_throttling.load(std::memory_order_relaxed)) {
        m_streams.erase(it);
        return EVENT_STATUS_THROTTLED;
    }
    return EVENT_STATUS_ACCEPTED;
}

void DVRCore::DropStream(ModuleId source) {
    std::lock_guard<std::mutex> lock(m_streamLock);
    m_streams.erase(source);
}
