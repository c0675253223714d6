// Stream gate: stream data only after a start, at most 766 events per start, nothing while
// throttled.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <map>
#include <utility>
#include <vector>

#include "base/Mutex.h"

// One count per source: the stream data it posted since its last start.
// [any posting thread] Every operation takes the gate's own lock, briefly.
class StreamGate {
public:
    // Non-start events admitted after a start; the next one ends the stream.
    static constexpr uint32_t kAdmittedAfterStart = 766;

    // Decides one stream-data post of `source`: EVENT_STATUS_ACCEPTED, or
    // STREAM_NOT_STARTED (no start since the stream ended), STREAM_ENDED (the
    // limit was passed; the stream is ended), THROTTLED (`throttled`: the
    // stream is ended) or NO_MEMORY (a start found no room for its count). A start restarts the
    // count of its source.
    int32_t Admit(uint32_t source, bool isStart, bool throttled) EXCLUDES(m_lock);
    // Ends the stream of `source` (its post failed after it was admitted,
    // for want of memory: counted as refused with NO_MEMORY).
    void Drop(uint32_t source) EXCLUDES(m_lock);
    // Ends the stream of `source`, whose post was admitted and then refused
    // for memory (THROTTLED), and counts the refusal as Admit does.
    void RefuseThrottled(uint32_t source) EXCLUDES(m_lock);
    // Sources with an open stream.
    size_t OpenStreams() EXCLUDES(m_lock);
    // The posts refused with THROTTLED per source since the last call,
    // ordered by source, and counting starts again.
    std::vector<std::pair<uint32_t, uint64_t>> TakeThrottled() EXCLUDES(m_lock);

    // The stream data refused per source since the gate was made, by status:
    // STREAM_NOT_STARTED, STREAM_ENDED, THROTTLED, NO_MEMORY. Counted for the
    // first kRefusedSources sources refused; later ones are not counted.
    static constexpr size_t kRefusedSources = 64;
    struct Refused {
        uint32_t source = 0;
        uint64_t byStatus[4] = {};
    };
    std::vector<Refused> Refusals() EXCLUDES(m_lock);

private:
    // Admit's decision, before it is counted.
    int32_t Decide(uint32_t source, bool isStart, bool throttled) REQUIRES(m_lock);
    // Counts one refused post of `source` with `status`.
    void CountRefused(uint32_t source, int32_t status) REQUIRES(m_lock);
    // Counts one refusal with THROTTLED. A source that finds no room for its
    // count goes uncounted; the post is refused all the same.
    void CountThrottled(uint32_t source) REQUIRES(m_lock);

    zv::Mutex m_lock;
    std::map<uint32_t, uint32_t> m_streams GUARDED_BY(m_lock);    // Source: events since its start.
    std::map<uint32_t, uint64_t> m_throttled GUARDED_BY(m_lock);  // Source: refusals with 5.
    // Fixed room, so that counting a refusal never allocates.
    std::array<Refused, kRefusedSources> m_refused GUARDED_BY(m_lock);
    size_t m_refusedSources GUARDED_BY(m_lock) = 0;
};
