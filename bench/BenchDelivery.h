// The fan-out that the plain buses share with each other: one Write call per
// subscriber with a WriteRequest built on the stack, as the core makes it,
// and the floor that does the whole post on the posting thread.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "events/Match.h"
#include "plugin/zovtar_plugin.h"

// Calls each of `subscribers` in turn for `event`; keeps nothing.
inline void DeliverTo(const std::vector<PluginEntry>& subscribers, const PluginEvent& event) {
    for (PluginEntry write : subscribers) {
        WriteRequest request = WriteRequestFor(event);
        WriteReply reply = ZOVTAR_WRITE_REPLY_INIT;
        write(&request, &reply);
    }
}

// The plain buses' payload copy: `event` with its payload copied to a block
// of malloc (the caller frees it after the last subscriber). False when the
// block could not be allocated.
inline bool CopyEvent(const PluginEvent& event, PluginEvent* copied) {
    *copied = event;
    void* copy = nullptr;
    if (event.payload && event.payloadLength) {
        copy = malloc(event.payloadLength);
        if (!copy) return false;
        memcpy(copy, event.payload, event.payloadLength);
    }
    copied->payload = copy;
    copied->payloadLength = copy ? event.payloadLength : 0;
    return true;
}

// No bus at all: Post copies the payload, calls every subscriber and frees
// the copy, all on the calling thread. What a post costs without a hand-off.
// One posting thread at a time (the subscribers' counters have one writer).
class InlineBus {
public:
    explicit InlineBus(std::vector<PluginEntry> subscribers)
        : m_subscribers(std::move(subscribers)) {}

    bool Post(const PluginEvent& event) {
        PluginEvent copied;
        if (!CopyEvent(event, &copied)) return false;
        DeliverTo(m_subscribers, copied);
        free(const_cast<void*>(copied.payload));
        return true;
    }

private:
    const std::vector<PluginEntry> m_subscribers;
};
