// Payload reference table: who still holds each payload copy.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>

class PayloadRefs {
public:
    // Adds one hold; nothing for a null payload.
    void Hold(const void* payload, uint32_t holder);
    // Removes every hold of `holder` on `payload`. True when at least one was
    // removed and none is left (also true for a null payload).
    bool Drop(const void* payload, uint32_t holder);
    // Empties the table, calling `release` once per payload still held.
    template <class F>
    void Clear(F release);
    size_t Size();

private:
    std::mutex m_lock;
    std::multimap<const void*, uint32_t> m_holds;  // Guarded by m_lock.
};

template <class F>
void PayloadRefs::Clear(F release) {
    std::multimap<const void*, uint32_t> holds;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        holds.swap(m_holds);
    }
    const void* last = nullptr;
    for (const auto& [payload, holder] : holds) {
        if (payload != last) release(payload);
        last = payload;
    }
}
