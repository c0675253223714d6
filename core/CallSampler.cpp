// The call sampler's looks at the call slots and its tallies.
#include "core/CallSampler.h"

#include <string.h>

#include "core/CallWatch.h"

CallSampler::Role CallSampler::RoleOf(const char* role) {
    if (strcmp(role, "delivery") == 0) return kDelivery;
    if (strcmp(role, "worker") == 0) return kWorker;
    return kMain;
}

void CallSampler::Look(const std::vector<Watched>& slots) {
    ++m_looks;
    for (const Watched& w : slots) {
        // The name and entry of one call, read between two loads of the
        // sequence; a call that moved meanwhile is left out of this look.
        const uint32_t seq = w.slot->seq.load(std::memory_order_acquire);
        if (!(seq & 1)) continue;
        const char* name = w.slot->name.load(std::memory_order_acquire);
        const uint32_t entry = w.slot->entry.load(std::memory_order_acquire);
        if (w.slot->seq.load(std::memory_order_relaxed) != seq) continue;
        if (!name || entry >= kEntries) continue;
        ++TallyFor(name).looks[w.role][entry];
    }
}

const CallSampler::Tally* CallSampler::TallyOf(const char* name) const {
    for (const Tally& tally : m_tallies)
        if (tally.name == name) return &tally;
    return nullptr;
}

CallSampler::Tally& CallSampler::TallyFor(const char* name) {
    for (Tally& tally : m_tallies)
        if (tally.name == name) return tally;
    Tally tally{};
    tally.name = name;
    return m_tallies.emplace_back(tally);
}
