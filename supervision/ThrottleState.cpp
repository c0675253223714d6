// Memory throttling state machine: when an episode begins and ends.
#include "supervision/ThrottleState.h"

ThrottleState::Verdict ThrottleState::Update(bool over, int32_t now) {
    if (over) {
        const bool began = m_start == 0;
        m_start = now;
        return {true, began ? Notice::kLow : Notice::kNone, now};
    }
    // Seconds since the last one over the limit, across a wrap of the 32-bit clock.
    const int32_t quiet =
        static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(m_start));
    if (m_start != 0 && quiet > 59) {
        const int32_t last = m_start;
        m_start = 0;
        return {false, Notice::kOk, last};
    }
    return {false, Notice::kNone, 0};
}
