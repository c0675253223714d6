// The log's account of stream data refused for memory: counts and the 10 s spacing.
#include "supervision/RefusalLog.h"

#include <new>

void RefusalLog::Add(uint32_t source, uint64_t refused, int64_t nowNs) {
    if (!refused) return;
    try {
        Source& s = m_sources[source];
        if (!s.pending) s.since = nowNs;
        s.pending += refused;
    } catch (const std::bad_alloc&) {
        // No room for the source: these refusals go unlogged.
    }
}

std::vector<RefusalLog::Record> RefusalLog::Due(int64_t nowNs) {
    std::vector<Record> due;
    for (auto it = m_sources.begin(); it != m_sources.end();) {
        Source& s = it->second;
        const bool spaced = !s.recorded || nowNs - s.last >= kEveryNs;
        if (s.pending && spaced) {
            try {
                due.push_back({it->first, s.pending, nowNs - s.since});
            } catch (const std::bad_alloc&) {
                return due;  // The rest waits for the next call.
            }
            s.pending = 0;
            s.last = nowNs;
            s.recorded = true;
        } else if (!s.pending && spaced) {
            // Quiet for 10 s: its next refusal is recorded at once.
            it = m_sources.erase(it);
            continue;
        }
        ++it;
    }
    return due;
}
