// Posting: control records, the stream and reply gates, the payload copy, the queue.
#include <stdlib.h>
#include <string.h>

#include "core/DVRCore.h"
#include "events/BusWatch.h"
#include "events/Match.h"
#include "events/PayloadPool.h"

int32_t DVRCore::PostEvent(const PluginEvent* event, EventResult* result) {
    if (!result) return 0;  // Nowhere to report: the post is not carried out.
    if (!event) {
        result->status = EVENT_STATUS_BAD_ARGUMENT;
        return 0;
    }
    // The poster may change its record while we work: read it once.
    PluginEvent queued;
    memcpy(&queued, event, sizeof queued);

    if (queued.categories == EVENT_RELEASE) {
        TellBusWatcher(queued);
        ReleasePayload(queued.payload, queued.source);
        result->status = EVENT_STATUS_ACCEPTED;
        return 0;
    }
    if (queued.source == 0) {
        result->status = EVENT_STATUS_ACCEPTED;
        if (queued.categories != EVENT_CANCEL && m_events.Refusing()) {
            // The core is stopping: no new request is started, as no new
            // event is queued.
            result->status = EVENT_STATUS_NOT_RUNNING;
        } else if (queued.categories == EVENT_CANCEL) {
            TellBusWatcher(queued);
            if (!CancelRequest(queued.requestId)) result->status = EVENT_STATUS_NO_MEMORY;
        } else {
            // Told before its workers start, so that a watcher sees the
            // request ahead of the replies.
            TellBusWatcher(queued);
            result->status = StartRequest(queued);
        }
        return 0;
    }

    bool accountedStream = false;
    if (IsStreamData(queued.categories, queued.code)) {
        bool isStart = queued.params[PLUGIN_EVENT_STREAM_START] == 1;
        int32_t status = AdmitStreamEvent(queued.source, isStart);
        if (status != 0) {
            result->status = status;
            return 0;
        }
        accountedStream = true;
    }

    void* copy = nullptr;
    if (queued.payload && queued.payloadLength) {
        // Stream data is the one kind that may be refused for memory: its copy
        // must not carry the heap past the limit, even between readings.
        bool overBound = false;
        copy = accountedStream ? PayloadAllocBounded(queued.payloadLength, &overBound)
                               : PayloadAlloc(queued.payloadLength);
        if (!copy && overBound) {
            m_streamGate.RefuseThrottled(queued.source);
            result->status = EVENT_STATUS_THROTTLED;
            return 0;
        }
        if (!copy) {
            if (accountedStream) DropStream(queued.source);
            result->status = EVENT_STATUS_NO_MEMORY;
            return 0;
        }
        memcpy(copy, queued.payload, queued.payloadLength);
    }
    queued.payload = copy;
    queued.payloadLength = copy ? queued.payloadLength : 0;

    // A reply waits here until its worker's previous payload is finished.
    if (queued.requestId != 0 && !m_replies.Admit(queued.requestId, copy)) {
        PayloadFree(copy);
        result->status = EVENT_STATUS_REPLY_REFUSED;
        return 0;
    }
    PushEvent(queued, result);
    // No node for the record: the stream it was counted in ends as well.
    if (accountedStream && result->status == EVENT_STATUS_NO_MEMORY) DropStream(queued.source);
    return 0;
}

void DVRCore::PushEvent(const PluginEvent& queued, EventResult* result) {
    switch (m_events.Push(queued)) {
        case EventQueue::Append::kQueued:
            break;
        case EventQueue::Append::kClosed:
            // Before Start or after Stop: the queue is not served.
            if (queued.payload) FinishPayload(queued.payload);
            result->status = EVENT_STATUS_NOT_RUNNING;
            return;
        case EventQueue::Append::kNoMemory:
            if (queued.payload) FinishPayload(queued.payload);
            result->status = EVENT_STATUS_NO_MEMORY;
            return;
    }
    result->status = EVENT_STATUS_ACCEPTED;
}
