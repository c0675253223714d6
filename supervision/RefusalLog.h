// The log's account of stream data refused for memory: counted per source, one record per 10 s.
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

// Collects the refusals that the stream gate counted, source by source, and
// says when a record of them is due: at once for a source with no record in
// the last 10 s, otherwise when its last record is 10 s old. Every refusal
// ends up in exactly one record, however long the source goes on.
// [scheduler thread] No lock: one thread owns it.
class RefusalLog {
public:
    static constexpr int64_t kEveryNs = int64_t{10} * 1000 * 1000 * 1000;

    struct Record {
        uint32_t source;
        uint64_t refused;  // Posts refused since the source's previous record.
        int64_t spanNs;    // From the first of them being counted to now.
        bool operator==(const Record&) const = default;
    };

    // Adds `refused` posts of `source`, counted by `nowNs` (monotonic).
    void Add(uint32_t source, uint64_t refused, int64_t nowNs);
    // The records due at `nowNs`, ordered by source.
    std::vector<Record> Due(int64_t nowNs);

private:
    struct Source {
        uint64_t pending = 0;  // Refusals in no record yet.
        int64_t since = 0;     // When the first of them was added.
        int64_t last = 0;      // When the last record was made.
        bool recorded = false;
    };
    std::map<uint32_t, Source> m_sources;
};
