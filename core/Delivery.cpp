// Delivery thread: takes queued events and hands each to the plugins in list order.
#include <sched.h>
#include <string.h>

#include "base/Clock.h"
#include "base/IdleSpin.h"
#include "core/DVRCore.h"
#include "events/Match.h"
#include "events/PayloadPool.h"

void DVRCore::DeliveryLoop(pt::thread& self) {
    // The watch over calls that do not return: a Write that hangs holds up
    // every plugin. (Its signal stack comes with the thread, as every
    // thread's of the core.)
    WatchedThread watched(m_callWatch, "delivery");
    // Nearly every block the posters allocate is freed here: they go back to
    // their owners a run at a time, and all of them before each sleep.
    PayloadGatherFrees();
    IdleSpin spin;
    // Once the stop mark is set the queue is sealed: the thread delivers
    // what it admitted, without waiting for a wake, and ends when it is
    // drained.
    while (!self.get_signaled() || !m_events.Drained()) {
        if (!self.get_signaled()) {
            const int64_t asleep = MonotonicNanoseconds();
            m_trigger->wait();
            spin.Woke(MonotonicNanoseconds() - asleep);
        }
        DeliverQueued(self, spin);
    }
}

namespace {

// Calls one plugin for one event, with a fresh copy of the event's request
// (a plugin may scribble on its block; the next one still gets the event as
// posted); returns its keep word. An entry that threw is done with the
// payload: keep word 0.
uint32_t CallWrite(PluginEntry write, const _PlugInInfo& plugin, const WriteRequest& posted) {
    WriteRequest request;
    memcpy(&request, &posted, sizeof request);
    WriteReply reply = ZOVTAR_WRITE_REPLY_INIT;
    if (!CallPluginEntry(write, kEntryWrite, plugin.lastingName, &request, &reply)) return 0;
    return reply.keep;
}

uint32_t CallIoctl(PluginEntry ioctl, const _PlugInInfo& plugin, uint32_t code,
                   const PluginEvent& event) {
    IoctlRequest request =
        ZOVTAR_IOCTL_BROADCAST_REQUEST_INIT(code, event.payloadLength, event.payload);
    IoctlReply reply = ZOVTAR_IOCTL_REPLY_INIT(code);
    if (!CallPluginEntry(ioctl, kEntryIOCTL, plugin.lastingName, &request, &reply)) return 0;
    return reply.keep;
}

}  // namespace

void DVRCore::DeliverQueued(const pt::thread& self, IdleSpin& spin) {
    PluginEvent event;
    for (;;) {
        while (m_events.Pop(&event)) {
            Deliver(event);
            spin.Worked();
        }
        // The nodes first: a slab given back is one more block for the owner.
        m_events.ReleaseTaken();
        PayloadFlushFrees();
        if (self.get_signaled()) {
            // Stopping: the queue is sealed, so it runs dry. A record not yet
            // there is one whose append is between its swap and its link.
            if (m_events.Drained()) return;
            sched_yield();
            continue;
        }
        // Empty. When posts have been coming close together, the next one is
        // likely within microseconds: wait for it awake, so that its poster
        // need not wake this thread. Else announce the sleep; a post that
        // came meanwhile is taken now.
        if (spin.Poll([this] { return m_events.Ready(); })) continue;
        if (m_events.PrepareSleep()) return;
    }
}

void DVRCore::Deliver(const PluginEvent& event) {
    const void* payload = event.payload;
    PayloadPrefetchHeader(payload);
    // The core holds the payload from before the first call to after the
    // last, so the copy lives throughout; a plugin that did not keep it lets
    // go right after its call.
    PayloadRefs::Pass pass(m_payloadRefs, payload, ZOVTAR_CORE_ID);
    // Made once per event, copied for each call: a copy of the whole block
    // costs less than filling it, and its padding is the copy's zeros.
    WriteRequest posted;
    FillWriteRequest(&posted, event);
    // The list does not change while the delivery thread runs.
    for (const _PlugInInfo& plugin : OwnList()) {
        if (!plugin.library) continue;
        const PluginDescriptor& d = plugin.descriptor;
        PluginEntry entry;
        uint32_t ioctlCode = 0;
        switch (ChooseDelivery(event.source, event.categories, event.code, d)) {
            case DeliveryCall::kBroadcastOthers:
                ioctlCode = IOCTL_CODE_BROADCAST_OTHERS;
                entry = plugin.Entry(kEntryIOCTL);
                break;
            case DeliveryCall::kBroadcastAll:
                ioctlCode = IOCTL_CODE_BROADCAST_ALL;
                entry = plugin.Entry(kEntryIOCTL);
                break;
            case DeliveryCall::kWrite:
                entry = plugin.Entry(kEntryWrite);
                break;
            case DeliveryCall::kNone:
                continue;
        }
        if (!entry) continue;
        pass.Before(d.id);
        uint32_t keep = ioctlCode ? CallIoctl(entry, plugin, ioctlCode, event)
                                  : CallWrite(entry, plugin, posted);
        pass.After(keep != 0);
    }
    // A plugin that kept the payload frees it later with a release event.
    if (pass.Finish()) FinishPayload(payload);
}
