// A statistical profile of plugin calls: which call each watched thread is in, looked at often.
#pragma once

#include <stdint.h>

#include <vector>

struct CallSlot;

// Counts, look after look, the plugin call that each thread's call slot
// shows: per plugin, per thread role and per entry, how many looks found a
// thread there. A plugin's share of a thread's time is its looks over all
// looks; for the workers the count is summed over them, so its share is the
// number of workers busy on average. Nothing is timed and the slots are only
// read, so the threads that make the calls pay nothing for it; the price is
// that a call shorter than the pause between looks is seen in proportion to
// how often it runs, not each time. Not locked: its owner (CallWatch) keeps
// it under its own lock.
class CallSampler {
public:
    enum Role { kMain = 0, kDelivery, kWorker, kRoleCount };
    static constexpr int kEntries = 8;  // PluginEntryIndex.

    struct Tally {
        const char* name;  // Interned (InternPluginName): compared by address.
        uint64_t looks[kRoleCount][kEntries];
    };

    // The role of a thread watched as `role` ("main", "delivery", "worker").
    static Role RoleOf(const char* role);

    // One look at every slot of `slots`, each with its role. A slot whose
    // call begins or ends while it is read is counted as it was before or
    // not at all, never with a name of one call and the entry of another.
    struct Watched {
        const CallSlot* slot;
        Role role;
    };
    void Look(const std::vector<Watched>& slots);

    // Looks taken so far.
    uint64_t Looks() const { return m_looks; }
    // The tallies, one per plugin seen in a call, in the order first seen.
    const std::vector<Tally>& Tallies() const { return m_tallies; }
    // The tally of `name`, or null.
    const Tally* TallyOf(const char* name) const;

private:
    Tally& TallyFor(const char* name);

    uint64_t m_looks = 0;
    std::vector<Tally> m_tallies;
};
