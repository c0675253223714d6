// The harness's C interface (zovtar/harness.h) over its object.
#include <string.h>

#include <new>

#include "harness/Harness.h"

struct ZovtarHarness {
    zh::Harness harness;
};

extern "C" {

ZovtarHarness* zh_create(void) {
    auto* h = new (std::nothrow) ZovtarHarness;
    if (!h) return nullptr;
    if (!zh::Harness::Install(&h->harness)) {
        delete h;
        return nullptr;
    }
    return h;
}

void zh_destroy(ZovtarHarness* h) { delete h; }

int zh_load(ZovtarHarness* h, const char* path) { return h->harness.Load(path); }
const char* zh_load_record(ZovtarHarness* h) { return h->harness.LoadRecord(); }
int32_t zh_load_result(ZovtarHarness* h) { return h->harness.LoadResult(); }
const PluginDescriptor* zh_descriptor(ZovtarHarness* h) { return h->harness.Descriptor(); }
int zh_has_entry(ZovtarHarness* h, const char* name) { return h->harness.HasEntry(name) ? 1 : 0; }
int32_t zh_open(ZovtarHarness* h) { return h->harness.Open(); }
int zh_close(ZovtarHarness* h) { return h->harness.Close(); }
int zh_unload(ZovtarHarness* h) { return h->harness.Unload(); }

int zh_deliver(ZovtarHarness* h, const PluginEvent* event, uint32_t* kept) {
    if (!event) return ZH_CALL_REFUSED;
    return h->harness.Deliver(*event, kept);
}

PluginEvent zh_event(ModuleId source, uint32_t categories, uint32_t code, const void* payload,
                     uint32_t payloadLength) {
    PluginEvent event = ZOVTAR_PLUGIN_EVENT_INIT(source, categories, code);
    event.payload = payload;
    event.payloadLength = payload ? payloadLength : 0;
    return event;
}

void zh_wait_workers(ZovtarHarness* h) { h->harness.WaitWorkers(); }
void zh_drain(ZovtarHarness* h) { h->harness.Drain(); }

size_t zh_post_count(ZovtarHarness* h) { return h->harness.PostCount(); }
const ZhPost* zh_post_at(ZovtarHarness* h, size_t index) { return h->harness.PostAt(index); }
size_t zh_wait_posts(ZovtarHarness* h, size_t count) { return h->harness.WaitPosts(count); }
void zh_push_status(ZovtarHarness* h, int32_t status) { h->harness.PushStatus(status); }
void zh_set_throttled(ZovtarHarness* h, int on) { h->harness.SetThrottled(on != 0); }
void zh_set_time(ZovtarHarness* h, uint64_t nanoseconds) { h->harness.SetTime(nanoseconds); }

size_t zh_held_count(ZovtarHarness* h) { return h->harness.HeldCount(); }
uint64_t zh_held_bytes(ZovtarHarness* h) { return h->harness.HeldBytes(); }
size_t zh_log_count(ZovtarHarness* h) { return h->harness.LogCount(); }
const char* zh_log_text(ZovtarHarness* h, size_t index) { return h->harness.LogText(index); }
int zh_log_priority(ZovtarHarness* h, size_t index) { return h->harness.LogPriority(index); }
size_t zh_finding_count(ZovtarHarness* h) { return h->harness.FindingCount(); }
int zh_finding_kind(ZovtarHarness* h, size_t index) { return h->harness.FindingKind(index); }
const char* zh_finding_text(ZovtarHarness* h, size_t index) {
    return h->harness.FindingText(index);
}
const char* zh_findings(ZovtarHarness* h) { return h->harness.Findings(); }

}  // extern "C"

namespace zh {

Harness* HarnessOf(ZovtarHarness* handle) { return &handle->harness; }

void Harness::PushStatus(int32_t status) {
    zv::MutexLock lock(&m_lock);
    m_statuses.push_back(status);
}

void Harness::SetThrottled(bool on) {
    zv::MutexLock lock(&m_lock);
    m_throttled = on;
}

void Harness::SetTime(uint64_t nanoseconds) {
    zv::MutexLock lock(&m_lock);
    m_time = nanoseconds;
}

size_t Harness::PostCount() {
    zv::MutexLock lock(&m_lock);
    return m_posts.size();
}

const ZhPost* Harness::PostAt(size_t index) {
    zv::MutexLock lock(&m_lock);
    return index < m_posts.size() ? &m_posts[index].post : nullptr;
}

size_t Harness::WaitPosts(size_t count) {
    zv::MutexLock lock(&m_lock);
    while (m_posts.size() < count) m_changed.Wait(&m_lock);
    return m_posts.size();
}

size_t Harness::HeldCount() {
    zv::MutexLock lock(&m_lock);
    size_t count = 0;
    for (const auto& [payload, hold] : m_holds) count += hold.released ? 0 : 1;
    return count;
}

uint64_t Harness::HeldBytes() {
    zv::MutexLock lock(&m_lock);
    uint64_t bytes = 0;
    for (const auto& [payload, hold] : m_holds) {
        auto copy = m_copies.find(payload);
        if (!hold.released && copy != m_copies.end()) bytes += copy->second;
    }
    return bytes;
}

size_t Harness::LogCount() {
    zv::MutexLock lock(&m_lock);
    return m_log.size();
}

const char* Harness::LogText(size_t index) {
    zv::MutexLock lock(&m_lock);
    return index < m_log.size() ? m_log[index].second.c_str() : nullptr;
}

int Harness::LogPriority(size_t index) {
    zv::MutexLock lock(&m_lock);
    return index < m_log.size() ? m_log[index].first : -1;
}

size_t Harness::FindingCount() {
    zv::MutexLock lock(&m_lock);
    return m_findings.size();
}

int Harness::FindingKind(size_t index) {
    zv::MutexLock lock(&m_lock);
    return index < m_findings.size() ? m_findings[index].kind : 0;
}

const char* Harness::FindingText(size_t index) {
    zv::MutexLock lock(&m_lock);
    return index < m_findings.size() ? m_findings[index].text.c_str() : nullptr;
}

const char* Harness::Findings() {
    zv::MutexLock lock(&m_lock);
    return m_findingsText.c_str();
}

}  // namespace zh
