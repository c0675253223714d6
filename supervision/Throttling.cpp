// Memory throttling: the flag, the low-memory episode and the memory document.
#include <malloc.h>

#include "core/DVRCore.h"
#include "supervision/Documents.h"

uint64_t DVRCore::HeapInUse() {
    // mallinfo2 reports in size_t fields; the older mallinfo's int fields
    // wrap above 2 GiB and would make a huge heap look small.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    struct mallinfo2 info = mallinfo2();
#else
    struct mallinfo info = mallinfo();
#endif
    // Payload blocks kept in the posters' caches count as the memory they
    // are: the caches keep little, and the rest is given back to malloc.
    return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
}

void DVRCore::UpdateThrottling(bool over, int32_t now) {
    const ThrottleState::Verdict verdict = m_throttleState.Update(over, now);
    m_throttling.store(verdict.throttling, std::memory_order_relaxed);
    switch (verdict.notice) {
        case ThrottleState::Notice::kNone:
            return;
        case ThrottleState::Notice::kLow:
            PostText("available system memory is low, throttling video");
            break;
        case ThrottleState::Notice::kOk:
            PostText("available system memory ok, not throttling video");
            break;
    }
    PostMemoryDocument(verdict.documentTime);
}

void DVRCore::PostMemoryDocument(int32_t time) {
    PostDocument(MemoryDocument(Throttling(), time), EVENT_CATEGORY_2);
}
