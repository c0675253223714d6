// Fuzz target: arbitrary sequences of records posted into a running core.
//
// One core per process, started with three copies of the fuzz plugin, its
// scheduler stopped so that the core posts nothing on its own. Each input is
// decoded into records (events with and without payloads, stream data and
// starts, broadcasts, requests, replies, cancels, releases of kept copies,
// forged releases, null blocks) posted through FlatPluginEvent; the params of
// each event tell the plugins which of them keep its payload and which
// release a copy they kept, and a request's payload tells them what to reply.
//
// After each input everything kept is released and the queue drained (a
// marker event that every plugin takes, waited for), until every request's
// Read calls have posted their replies and nothing is kept. Invariants then:
// every payload block the core allocated was freed (counted around the
// payload pool; AddressSanitizer catches a second free), no holder is left,
// the queue is empty, every plugin saw each payload with its bytes and kept
// copies unchanged until released, and each post had the status the rules
// give for it.
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <wx/filename.h>

#include "FuzzInstall.h"
#include "core/DVRCore.h"
#include "events/EventQueue.h"

// Payload pool blocks alive: the link wraps the pool's functions for the
// core's objects (see CMakeLists.txt), so every block the core takes and
// gives back is counted here.
namespace {
std::atomic<long> g_liveBlocks{0};
}  // namespace

#define ZOVTAR_JOIN(a, b) a##b
#define ZOVTAR_GLUE(a, b) ZOVTAR_JOIN(a, b)
#define ZOVTAR_WRAP(symbol) ZOVTAR_GLUE(__wrap_, symbol)
#define ZOVTAR_REAL(symbol) ZOVTAR_GLUE(__real_, symbol)
extern "C" {
void* ZOVTAR_REAL(ZOVTAR_PAYLOAD_ALLOC)(size_t length);
void ZOVTAR_REAL(ZOVTAR_PAYLOAD_FREE)(const void* block);
void* ZOVTAR_WRAP(ZOVTAR_PAYLOAD_ALLOC)(size_t length) {
    void* block = ZOVTAR_REAL(ZOVTAR_PAYLOAD_ALLOC)(length);
    if (block) g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}
void* ZOVTAR_REAL(ZOVTAR_PAYLOAD_ALLOC_BOUNDED)(size_t length, bool* overBound);
void* ZOVTAR_WRAP(ZOVTAR_PAYLOAD_ALLOC_BOUNDED)(size_t length, bool* overBound) {
    void* block = ZOVTAR_REAL(ZOVTAR_PAYLOAD_ALLOC_BOUNDED)(length, overBound);
    if (block) g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}
void ZOVTAR_WRAP(ZOVTAR_PAYLOAD_FREE)(const void* block) {
    if (block) g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    ZOVTAR_REAL(ZOVTAR_PAYLOAD_FREE)(block);
}
}

namespace {

constexpr int kMaxRecords = 48;
constexpr uint32_t kPluginIds[FUZZ_PLUGINS] = {FUZZ_PLUGIN_ID_BASE, FUZZ_PLUGIN_ID_BASE + 1,
                                               FUZZ_PLUGIN_ID_BASE + 2};
// A generous bound for the core to deliver and the workers to answer.
constexpr int kQuiesceSeconds = 120;

DVRCore* g_core = nullptr;
uint32_t g_markers = 0;
uint32_t g_readsExpected = 0;  // Request Read calls with an id that the rules start.
// The stream gate as the rules have it: events admitted since each source's start.
std::map<uint32_t, uint32_t> g_streams;
// Never a payload copy: forged releases name addresses in it.
char g_notPayload[64];

FuzzControl& Control() { return ZovtarFuzzControl; }

// The masks each copy gives in Load (fuzz_plugin.c).
bool PluginReads(int slot, uint32_t categories, uint32_t code) {
    uint32_t masks[PLUGIN_CATEGORY_MASKS];
    for (int i = 0; i < PLUGIN_CATEGORY_MASKS; ++i)
        masks[i] = slot == 0 ? 0xFFFFFFFFu : slot == 1 ? 0x00FFFFFFu : (i == 0 || i == 3) ? ~0u : 0;
    return slot != 1 && zovtar_masks_take(categories, zovtar_request_pattern(code), masks);
}

int32_t Post(const PluginEvent* event) {
    EventResult result = ZOVTAR_EVENT_RESULT_INIT;
    result.status = 12345;
    FlatPluginEvent(event, &result);
    return result.status;
}

// The status the rules give for `event` posted from this thread (no worker's
// entry), updating the model of the stream gate and the expected Read calls.
int32_t Expected(const PluginEvent& event) {
    if (event.categories == EVENT_RELEASE) return EVENT_STATUS_ACCEPTED;
    if (event.source == 0) {
        if (event.categories != EVENT_CANCEL && event.requestId != 0)
            for (int slot = 0; slot < FUZZ_PLUGINS; ++slot)
                g_readsExpected += PluginReads(slot, event.categories, event.code);
        return EVENT_STATUS_ACCEPTED;
    }
    if ((event.categories & EVENT_CATEGORY_0) && (event.code & EVENT_CODE_STREAM)) {
        auto it = g_streams.find(event.source);
        if (event.params[PLUGIN_EVENT_STREAM_START] == 1) {
            g_streams[event.source] = 0;
        } else if (it == g_streams.end()) {
            return EVENT_STATUS_STREAM_NOT_STARTED;
        } else if (it->second >= 766) {
            g_streams.erase(it);
            return EVENT_STATUS_STREAM_ENDED;
        } else {
            ++it->second;
        }
    }
    if (event.requestId != 0) return EVENT_STATUS_REPLY_REFUSED;
    return EVENT_STATUS_ACCEPTED;
}

void PostChecked(const PluginEvent& event) {
    const int32_t expected = Expected(event);
    const int32_t status = Post(&event);
    if (status != expected) {
        fprintf(stderr, "status %d, expected %d (source 0x%x categories 0x%x code 0x%x)\n", status,
                expected, event.source, event.categories, event.code);
        FuzzFail("a post had another status than the rules give");
    }
}

PluginEvent NewEvent() {
    PluginEvent event = ZOVTAR_PLUGIN_EVENT_INIT(0, 0, 0);
    return event;
}

void SetCheck(PluginEvent& event) {
    if (!event.payload || !event.payloadLength) return;
    const uint32_t check = FuzzChecksum(event.payload, event.payloadLength);
    memcpy(&event.params[FUZZ_PARAM_CHECK], &check, 4);
    memcpy(&event.params[FUZZ_PARAM_CHECK + 4], &event.payloadLength, 4);
    event.params[FUZZ_PARAM_FLAGS] = 1;
}

struct Deadline {
    struct timespec start;
    Deadline() { clock_gettime(CLOCK_MONOTONIC, &start); }
    bool Passed() const {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec - start.tv_sec > kQuiesceSeconds;
    }
};

// Posts a marker that every plugin takes, and waits until each has seen it:
// everything queued before it has then been delivered.
void Drain() {
    PluginEvent marker = NewEvent();
    marker.source = FUZZ_MARKER_SOURCE;
    marker.categories = EVENT_CATEGORY_3;
    marker.code = FUZZ_MARKER_CODE;
    const uint32_t number = ++g_markers;
    memcpy(&marker.params[FUZZ_PARAM_MARKER], &number, sizeof number);
    if (Post(&marker) != EVENT_STATUS_ACCEPTED) FuzzFail("the marker was not queued");
    Deadline deadline;
    for (int slot = 0; slot < FUZZ_PLUGINS; ++slot) {
        for (int spin = 0;
             __atomic_load_n(&Control().slots[slot].markerSeen, __ATOMIC_ACQUIRE) != number;
             ++spin) {
            sched_yield();
            if (spin % 4096 == 4095 && deadline.Passed()) FuzzFail("the marker was not delivered");
        }
    }
}

// Takes what `slot` keeps at `index` (modulo the count); false when it keeps nothing.
bool TakeKept(int slot, size_t index, FuzzKept* taken) {
    FuzzSlot& s = Control().slots[slot];
    pthread_mutex_lock(&Control().lock);
    const bool found = s.keptCount > 0;
    if (found) {
        index %= static_cast<size_t>(s.keptCount);
        *taken = s.kept[index];
        memmove(&s.kept[index], &s.kept[index + 1],
                (static_cast<size_t>(s.keptCount) - index - 1) * sizeof s.kept[0]);
        --s.keptCount;
    }
    pthread_mutex_unlock(&Control().lock);
    if (found && taken->hasCheck && FuzzChecksum(taken->payload, taken->length) != taken->check)
        FuzzFail("a kept payload changed before its release");
    return found;
}

// A payload `slot` keeps at `index`, left kept; null when none.
const void* PeekKept(int slot, size_t index) {
    FuzzSlot& s = Control().slots[slot];
    pthread_mutex_lock(&Control().lock);
    const void* payload =
        s.keptCount ? s.kept[index % static_cast<size_t>(s.keptCount)].payload : nullptr;
    pthread_mutex_unlock(&Control().lock);
    return payload;
}

int KeptTotal() {
    pthread_mutex_lock(&Control().lock);
    int total = 0;
    for (const FuzzSlot& s : Control().slots) total += s.keptCount;
    pthread_mutex_unlock(&Control().lock);
    return total;
}

void Release(const void* payload, uint32_t holder) {
    PluginEvent release = NewEvent();
    release.payload = payload;
    release.source = holder;
    release.categories = EVENT_RELEASE;
    PostChecked(release);
}

bool ReadsFinished() {
    return __atomic_load_n(&Control().readsDone, __ATOMIC_ACQUIRE) == g_readsExpected;
}

// Releases everything kept and drains until the workers have answered and
// nothing is kept any more.
void Quiesce() {
    Deadline deadline;
    for (;;) {
        FuzzKept taken;
        for (int slot = 0; slot < FUZZ_PLUGINS; ++slot)
            while (TakeKept(slot, 0, &taken)) Release(taken.payload, kPluginIds[slot]);
        const bool answered = ReadsFinished();
        Drain();
        if (answered && KeptTotal() == 0) return;
        if (deadline.Passed()) FuzzFail("the requests were not answered");
        if (!answered) sched_yield();
    }
}

void CheckQuiet() {
    // Every posting thread keeps the slab its next records go into, until it
    // ends; a worker that has answered may be ending right now.
    Deadline deadline;
    for (;;) {
        const long live = g_liveBlocks.load();
        const long slabs = static_cast<long>(EventQueue::ThreadSlabs());
        if (live == slabs) break;
        if (deadline.Passed()) {
            fprintf(stderr, "%ld payload blocks alive, %ld of them slabs of posting threads\n",
                    live, slabs);
            FuzzFail("a payload copy was not freed");
        }
        sched_yield();
    }
    if (g_core->TEST_PayloadHolds() != 0) FuzzFail("a holder is left");
    // The queue is walked only once the delivery thread is done with it: it
    // gives back the node of the last record it took on its way to sleep.
    for (Deadline asleep; !g_core->TEST_DeliveryAsleep();) {
        if (asleep.Passed()) FuzzFail("the delivery thread did not go to sleep after a drain");
        sched_yield();
    }
    if (g_core->TEST_QueueLength() != 0) FuzzFail("the queue is not empty after a drain");
    if (__atomic_load_n(&Control().badPayloads, __ATOMIC_RELAXED) != 0)
        FuzzFail("a plugin was handed a payload with other bytes than posted");
}

uint32_t PickSource(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return kPluginIds[in.ConsumeIntegralInRange<int>(0, FUZZ_PLUGINS - 1)];
        case 1:
            return ZOVTAR_CORE_ID;
        default: {
            uint32_t source = in.ConsumeIntegral<uint32_t>();
            // The marker's source and 0 (a request) are not events of this kind.
            return source == FUZZ_MARKER_SOURCE || source == 0 ? source + 1 : source;
        }
    }
}

uint32_t PickCategories(FuzzedDataProvider& in) {
    static const uint32_t kBits[] = {EVENT_CATEGORY_0,       EVENT_CATEGORY_1,   EVENT_CATEGORY_2,
                                     EVENT_CATEGORY_3,       EVENT_CATEGORY_4,   EVENT_CATEGORY_5,
                                     EVENT_CATEGORY_6,       EVENT_CATEGORY_7,   EVENT_CATEGORY_8,
                                     EVENT_BROADCAST_OTHERS, EVENT_BROADCAST_ALL};
    if (in.ConsumeBool()) return in.ConsumeIntegral<uint32_t>();
    const uint16_t chosen = in.ConsumeIntegral<uint16_t>();
    uint32_t categories = 0;
    for (size_t i = 0; i < sizeof kBits / sizeof kBits[0]; ++i)
        if (chosen & (1u << i)) categories |= kBits[i];
    return categories;
}

uint32_t PickCode(FuzzedDataProvider& in) {
    // Any word, one without a high byte (which the second plugin's masks
    // take), or stream data.
    uint32_t code = in.ConsumeIntegral<uint32_t>();
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            break;
        case 1:
            code &= 0x00FFFFFFu;
            break;
        default:
            code = (code & 0x00FFFFFFu) | EVENT_CODE_STREAM;
            break;
    }
    return code == FUZZ_MARKER_CODE ? code + 1 : code;
}

// The payload of an event: null, zero length, a null pointer with a length,
// or bytes of the input (copied to `storage`).
void PickPayload(FuzzedDataProvider& in, PluginEvent& event, std::vector<uint8_t>& storage) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            break;
        case 1:
            event.payload = g_notPayload;  // A pointer with no bytes: no copy.
            break;
        case 2:
            event.payloadLength = in.ConsumeIntegralInRange<uint32_t>(1, 1u << 20);
            break;
        default:
            storage = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 300));
            if (storage.empty()) storage.push_back(0);
            event.payload = storage.data();
            event.payloadLength = static_cast<uint32_t>(storage.size());
            break;
    }
}

void PostEvent(FuzzedDataProvider& in, bool broadcast) {
    PluginEvent event = NewEvent();
    std::vector<uint8_t> payload;
    event.source = PickSource(in);
    event.categories = PickCategories(in);
    if (broadcast)
        event.categories |= in.ConsumeBool() ? EVENT_BROADCAST_OTHERS : EVENT_BROADCAST_ALL;
    if (event.categories == EVENT_RELEASE) event.categories |= EVENT_CATEGORY_1;
    event.code = PickCode(in);
    event.requestId =
        in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegral<uint32_t>() : 0;
    event.params[FUZZ_PARAM_KEEP] = in.ConsumeIntegral<uint8_t>();
    event.params[FUZZ_PARAM_RELEASE] = in.ConsumeIntegral<uint8_t>();
    event.params[PLUGIN_EVENT_STREAM_START] = in.ConsumeIntegralInRange<uint8_t>(0, 2);
    PickPayload(in, event, payload);
    SetCheck(event);
    PostChecked(event);
}

void PostRequest(FuzzedDataProvider& in) {
    PluginEvent event = NewEvent();
    uint8_t asked[3];
    event.requestId = in.ConsumeIntegralInRange<uint32_t>(0, 5);
    event.categories = PickCategories(in);
    if (event.categories == EVENT_CANCEL || event.categories == EVENT_RELEASE)
        event.categories = EVENT_CATEGORY_3;
    event.code = in.ConsumeIntegral<uint32_t>();
    if (in.ConsumeBool()) {
        asked[0] = in.ConsumeIntegral<uint8_t>();
        asked[1] = in.ConsumeIntegral<uint8_t>();
        asked[2] = in.ConsumeIntegral<uint8_t>();
        event.payload = asked;
        event.payloadLength = sizeof asked;
    }
    PostChecked(event);
}

void PostCancel(FuzzedDataProvider& in) {
    PluginEvent event = NewEvent();
    event.categories = EVENT_CANCEL;
    event.requestId = in.ConsumeIntegralInRange<uint32_t>(0, 5);
    PostChecked(event);
}

void ReleaseKept(FuzzedDataProvider& in) {
    const int slot = in.ConsumeIntegralInRange<int>(0, FUZZ_PLUGINS - 1);
    const size_t index = in.ConsumeIntegral<uint8_t>();
    const bool twice = in.ConsumeBool();
    FuzzKept taken;
    if (!TakeKept(slot, index, &taken)) return;
    Release(taken.payload, kPluginIds[slot]);
    // A second release of the same copy finds no hold. Only while no worker
    // posts: a reply's copy could otherwise take the freed address and be
    // kept by the same plugin in between.
    if (twice && ReadsFinished()) Release(taken.payload, kPluginIds[slot]);
}

void ForgeRelease(FuzzedDataProvider& in) {
    const int slot = in.ConsumeIntegralInRange<int>(0, FUZZ_PLUGINS - 1);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {  // A kept copy, by the core's id or an id that holds nothing.
            uint32_t holder = in.ConsumeBool() ? ZOVTAR_CORE_ID : in.ConsumeIntegral<uint32_t>();
            for (uint32_t id : kPluginIds)
                if (holder == id) holder = ZOVTAR_CORE_ID;
            Release(PeekKept(slot, in.ConsumeIntegral<uint8_t>()), holder);
            break;
        }
        case 1:  // An address that is no copy, by a plugin.
            Release(g_notPayload + in.ConsumeIntegralInRange<int>(0, sizeof g_notPayload - 1),
                    kPluginIds[slot]);
            break;
        case 2:  // Null, by a plugin.
            Release(nullptr, kPluginIds[slot]);
            break;
        default:  // Any word as the address: never read, only looked up.
            Release(reinterpret_cast<const void*>(in.ConsumeIntegral<uintptr_t>() | 1),
                    kPluginIds[slot]);
            break;
    }
}

void PostNullBlocks(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) {
        EventResult result = ZOVTAR_EVENT_RESULT_INIT;
        result.status = 12345;
        FlatPluginEvent(nullptr, &result);
        if (result.status != EVENT_STATUS_BAD_ARGUMENT) FuzzFail("a null event was not refused");
    } else {
        // No result block: the post is not carried out, so nothing is copied.
        std::vector<uint8_t> payload(16, 0x5A);
        PluginEvent event = NewEvent();
        event.source = kPluginIds[0];
        event.categories = EVENT_CATEGORY_3;
        event.payload = payload.data();
        event.payloadLength = static_cast<uint32_t>(payload.size());
        FlatPluginEvent(&event, nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string exePath = FuzzInstall(FUZZ_PLUGINS);
    Control().mode = FUZZ_MODE_POSTING;
    Control().post = &FlatPluginEvent;
    g_core = new DVRCore(wxFileName(wxString(exePath)));
    // The scheduler writes the settings file in the working directory: the
    // core's folder while it runs. It would post documents at any time; the
    // inputs post alone.
    const int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string folder = exePath.substr(0, exePath.rfind('/'));
    if (back < 0 || chdir(folder.c_str()) != 0) FuzzFail("cannot enter the core's folder");
    g_core->Start();
    g_core->StopScheduler();
    if (fchdir(back) != 0) FuzzFail("cannot return to the working directory");
    close(back);
    int loaded = 0;
    for (const _PlugInInfo& plugin : g_core->Plugins()) loaded += plugin.library != nullptr;
    if (loaded != FUZZ_PLUGINS) FuzzFail("the core did not load the fuzz plugins");
    Quiesce();
    CheckQuiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    for (int n = 0; n < kMaxRecords && in.remaining_bytes() > 0; ++n) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0:
            case 1:
                PostEvent(in, false);
                break;
            case 2:
                PostEvent(in, true);
                break;
            case 3:
                PostRequest(in);
                break;
            case 4:
                PostCancel(in);
                break;
            case 5:
                ReleaseKept(in);
                break;
            case 6:
                ForgeRelease(in);
                break;
            case 7:
                PostNullBlocks(in);
                break;
            case 8:
                Drain();
                break;
            default: {  // A stream start, then data from the same source.
                PluginEvent event = NewEvent();
                event.source = kPluginIds[in.ConsumeIntegralInRange<int>(0, FUZZ_PLUGINS - 1)];
                event.categories = EVENT_CATEGORY_0;
                event.code = EVENT_CODE_STREAM | in.ConsumeIntegralInRange<uint32_t>(0, 3);
                event.params[PLUGIN_EVENT_STREAM_START] = 1;
                event.params[FUZZ_PARAM_KEEP] = in.ConsumeIntegral<uint8_t>();
                PostChecked(event);
                const int more = in.ConsumeIntegralInRange<int>(0, 3);
                event.params[PLUGIN_EVENT_STREAM_START] = 0;
                for (int i = 0; i < more; ++i) PostChecked(event);
                break;
            }
        }
    }
    Quiesce();
    CheckQuiet();
    return 0;
}
