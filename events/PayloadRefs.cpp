// Payload reference table operations.
#include "events/PayloadRefs.h"

void PayloadRefs::Hold(const void* payload, uint32_t holder) {
    if (!payload) return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_holds.emplace(payload, holder);
}

bool PayloadRefs::Drop(const void* payload, uint32_t holder) {
    if (!payload) return true;
    std::lock_guard<std::mutex> lock(m_lock);
    auto [first, last] = m_holds.equal_range(payload);
    bool removed = false;
    for (auto it = first; it != last;) {
        if (it->second == holder) {
            it = m_holds.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed && m_holds.find(payload) == m_holds.end();
}

size_t PayloadRefs::Size() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_holds.size();
}
