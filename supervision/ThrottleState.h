// Memory throttling as a state machine: a heap verdict per second in, the flag and notices out.
#pragma once

#include <stdint.h>

// Bytes of heap above which video is throttled (190 MiB), compared strictly.
constexpr uint64_t kHeapLimit = 0xBE00000;

// A low-memory episode starts with the first second over the limit and ends
// once the heap has stayed under it for more than 59 seconds after the last
// second over it. [scheduler thread] No lock: one thread owns it.
class ThrottleState {
public:
    enum class Notice {
        kNone,
        kLow,  // The episode began: "available system memory is low, ..." and a memory document.
        kOk,   // The episode ended: "available system memory ok, ..." and a memory document.
    };
    struct Verdict {
        bool throttling;  // The new value of the throttling flag.
        Notice notice;
        int32_t documentTime;  // The memory document's `Time`, with a notice.
    };

    // One reading at wall-clock second `now`: `over` when the heap is above the limit.
    Verdict Update(bool over, int32_t now);

private:
    int32_t m_start = 0;  // Last second over the limit in the episode; 0 outside one.
};
