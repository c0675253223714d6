// Memory throttling: the flag, the low-memory episode and the memory document.
#include <malloc.h>
#include <tinyxml.h>

#include "core/DVRCore.h"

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
    m_throttling.store(over, std::memory_order_relaxed);
    if (over) {
        if (m_throttlingStart == 0) {
            PostText("available system memory is low, throttling video");
            PostMemoryDocument(now);
        }
        m_throttlingStart = now;
    } else if (m_throttlingStart != 0 &&
               static_cast<int32_t>(static_cast<uint32_t>(now) -
                                    static_cast<uint32_t>(m_throttlingStart)) > 59) {
        PostText("available system memory ok, not throttling video");
        PostMemoryDocument(m_throttlingStart);
        m_throttlingStart = 0;
    }
}

void DVRCore::PostMemoryDocument(int32_t time) {
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto* root = new TiXmlElement("Ulvo");
    auto* memory = new TiXmlElement("Memory");
    memory->SetAttribute("ID", static_cast<int>(ZOVTAR_CORE_ID));
    memory->SetAttribute("Throttling", Throttling() ? 1 : 0);
    memory->SetAttribute("Time", time);
    root->LinkEndChild(memory);
    document.LinkEndChild(root);
    PostDocument(document, EVENT_CATEGORY_2);
}
