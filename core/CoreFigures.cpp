// The core's figures for a top of the bus, and the function the executable exports for them.
#include "core/CoreFigures.h"

#include <string.h>

#include <algorithm>

#include "base/Clock.h"
#include "core/DVRCore.h"
#include "events/PayloadPool.h"
#include "supervision/Scheduler.h"

// Gathers one snapshot of the core and its plugins into a caller's buffer: a header, then one
// block per loaded plugin, then one per source with refused stream data. DVRCore::Figures reads
// gauges, sampler profile, payload holds and refusals first, then builds the plugin blocks under
// m_pluginsLock, and copies out with no lock held. The exported function only finds the core and
// forwards to it.
static_assert(CallWatch::kSampleHz == ZOVTAR_FIGURES_SAMPLE_HZ &&
                  CallWatch::kSampleSeconds == ZOVTAR_FIGURES_SAMPLE_SECONDS,
              "the header says how often the sampler looks");

namespace {

// The plugin's part of the sampler's profile.
void AddLooks(ZovtarPluginFigures& out, const CallWatch::Profile& profile, const char* name) {
    for (const CallSampler::Tally& tally : profile.tallies) {
        // Compares pointers, not text: this relies on interned names, where InternPluginName gives
        // the same pointer for the same name.
        if (tally.name != name) continue;
        for (int e = 0; e < CallSampler::kEntries; ++e) {
            out.mainLooks[e] = tally.looks[CallSampler::kMain][e];
            out.deliveryLooks[e] = tally.looks[CallSampler::kDelivery][e];
            out.workerLooks[e] = tally.looks[CallSampler::kWorker][e];
        }
    }
    for (const CallWatch::Profile::Busy& busy : profile.busy) {
        if (busy.name != name) continue;
        // Only workers busy in Read or IOCTL are reported; those in other entries are left out.
        if (busy.entry == kEntryRead) out.readBusy += busy.workers;
        if (busy.entry == kEntryIOCTL) out.ioctlBusy += busy.workers;
    }
}

}  // namespace

uint32_t DVRCore::Figures(void* buffer, uint32_t size) {
    ZovtarCoreFigures core{};
    core.size = sizeof core;
    core.version = ZOVTAR_FIGURES_VERSION;
    core.pluginSize = sizeof(ZovtarPluginFigures);
    core.sourceSize = sizeof(ZovtarSourceFigures);
    core.timeNs = static_cast<uint64_t>(MonotonicNanoseconds());
    core.heapBytes = m_gauges.Heap();
    core.heapLimit = kHeapLimit;
    core.cacheBytes = PayloadIdleBytes();
    // The queue is walked only by the thread that takes from it.
    core.queueDepth = m_callWatch.IsWatchedAs("delivery")
                          ? static_cast<uint32_t>(std::min<size_t>(m_events.Size(), UINT32_MAX - 1))
                          : ZOVTAR_FIGURES_NOT_READ;
    core.throttling = Throttling() ? 1 : 0;
    core.episodes = m_gauges.Episodes();
    // Count and start are separate relaxed atomics, so a read while an episode begins can pair the
    // new count with the old start. A start of 0 means no episode is on.
    core.episodeSinceNs = static_cast<uint64_t>(m_gauges.EpisodeSince());

    // Taken before m_pluginsLock, as are the two sums below, so none of their locks nests inside
    // it. Every call, even one that only asks for the size, prolongs the fast sampling by
    // kSampleSeconds.
    const CallWatch::Profile profile = m_callWatch.TakeProfile();
    core.looks = profile.looks;
    const std::vector<PayloadRefs::HolderSum> held = m_payloadRefs.SumByHolder(PayloadHeapBytes);
    const std::vector<StreamGate::Refused> refused = m_streamGate.Refusals();

    std::vector<ZovtarPluginFigures> plugins;
    {
        zv::MutexLock lock(&m_pluginsLock);
        plugins.reserve(m_plugins.size());
        for (const _PlugInInfo& plugin : m_plugins) {
            if (!plugin.library) continue;
            ZovtarPluginFigures& out = plugins.emplace_back();
            out.id = plugin.descriptor.id;
            out.openCode = plugin.openCode;
            // The block starts zeroed and the last byte is never written, so a name too long for
            // the field is cut but still terminated.
            strncpy(out.file, plugin.lastingName, sizeof out.file - 1);
            memcpy(out.categoryMasks, plugin.descriptor.categoryMasks, sizeof out.categoryMasks);
            out.writeEvents = plugin.descriptor.writeEvents;
            for (int e = 0; e < kEntryCount; ++e)
                if (plugin.entries[e]) out.entries |= static_cast<uint8_t>(ZOVTAR_ENTRY_BIT(e));
            // Clamped before narrowing: -5 becomes 0 and 5000000000 becomes 4294967295 instead of
            // wrapping.
            out.loadMs = static_cast<uint32_t>(std::clamp<int64_t>(plugin.loadTime, 0, UINT32_MAX));
            out.openMs = static_cast<uint32_t>(std::clamp<int64_t>(plugin.openTime, 0, UINT32_MAX));
            AddLooks(out, profile, plugin.lastingName);
            for (const PayloadRefs::HolderSum& sum : held)
                if (sum.holder == out.id) {
                    out.heldPayloads = sum.payloads;
                    out.heldBytes = sum.bytes;
                }
        }
    }

    core.pluginCount = static_cast<uint32_t>(plugins.size());
    core.sourceCount = static_cast<uint32_t>(refused.size());
    const uint64_t whole = sizeof core + uint64_t{core.pluginCount} * sizeof(ZovtarPluginFigures) +
                           uint64_t{core.sourceCount} * sizeof(ZovtarSourceFigures);
    // Without room for the header nothing is written; the caller learns the size to allocate.
    if (!buffer || size < sizeof core)
        return static_cast<uint32_t>(std::min<uint64_t>(whole, UINT32_MAX));
    // Whole blocks only, as many as fit.
    auto* at = static_cast<uint8_t*>(buffer) + sizeof core;
    uint32_t room = size - static_cast<uint32_t>(sizeof core);
    core.pluginCount = std::min<uint32_t>(core.pluginCount, room / sizeof(ZovtarPluginFigures));
    memcpy(at, plugins.data(), core.pluginCount * sizeof(ZovtarPluginFigures));
    at += core.pluginCount * sizeof(ZovtarPluginFigures);
    room -= static_cast<uint32_t>(core.pluginCount * sizeof(ZovtarPluginFigures));
    // Sources use what the plugins left, even if plugin blocks were cut. With room for two and a
    // half plugin blocks, two are copied and source blocks may fill the half.
    core.sourceCount = std::min<uint32_t>(core.sourceCount, room / sizeof(ZovtarSourceFigures));
    for (uint32_t i = 0; i < core.sourceCount; ++i) {
        ZovtarSourceFigures source{};
        source.source = refused[i].source;
        memcpy(source.refused, refused[i].byStatus, sizeof source.refused);
        // Copied bytewise, so the caller's buffer needs no particular alignment.
        memcpy(at, &source, sizeof source);
        at += sizeof source;
    }
    // Written last, because only now do the counts match the blocks copied.
    memcpy(buffer, &core, sizeof core);
    // The full size, not the bytes written: a result above `size` tells the caller that blocks
    // were dropped.
    return static_cast<uint32_t>(std::min<uint64_t>(whole, UINT32_MAX));
}

// For plugins, looked up by name (the header's ZOVTAR_FIGURES_FUNCTION): a
// plugin calls it from its own threads while it is open, when the core is
// there throughout.
extern "C" ZOVTAR_VISIBLE uint32_t zovtar_core_figures(void* buffer, uint32_t size) {
    DVRCore* core = std::atomic_ref<DVRCore*>(g_pDVRCore).load(std::memory_order_seq_cst);
    // 0 means no core; otherwise the result is at least the header's size.
    return core ? core->Figures(buffer, size) : 0;
}
