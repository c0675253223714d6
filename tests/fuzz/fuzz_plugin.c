/* Fuzz plugin: does what the fuzz target that loaded it says through the
 * shared FuzzControl block (fuzz_control.h).
 *
 * One build is copied under several names (F1.so, F2.so, ...); each copy is
 * a library of its own and takes its slot from the number in its file name.
 *
 * Descriptor mode: Load leaves the slot's 64 bytes in the descriptor and
 * returns the slot's value; every call is counted with its pass order.
 * Posting mode: each copy subscribes as its slot says, checks the payloads it
 * is handed against the checksum the target put in the params, keeps and
 * releases payloads as the params say, and answers requests with the replies
 * that the request's payload asks for.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_control.h"

#define EXPORT __attribute__((visibility("default")))

static FuzzControl* control;
static int slot = -1;

/* The number in this library's file name, minus one: 2 for ".../F3.so". */
static int FileSlot(void) {
    Dl_info info;
    if (!dladdr((void*)&FileSlot, &info) || !info.dli_fname) return -1;
    const char* name = strrchr(info.dli_fname, '/');
    name = name ? name + 1 : info.dli_fname;
    while (*name && (*name < '0' || *name > '9')) ++name;
    int number = atoi(name);
    return number >= 1 && number <= FUZZ_PLUGINS ? number - 1 : -1;
}

static FuzzSlot* Slot(void) { return control && slot >= 0 ? &control->slots[slot] : NULL; }

static uint32_t Read32(const uint8_t* p) {
    uint32_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

static void Post(const PluginEvent* event) {
    EventResult result = ZOVTAR_EVENT_RESULT_INIT;
    control->post(event, &result);
}

static void PostRelease(const void* payload, uint32_t id) {
    PluginEvent release = ZOVTAR_PLUGIN_EVENT_INIT(id, EVENT_RELEASE, 0);
    release.payload = payload;
    Post(&release);
}

/* Takes the oldest payload this copy keeps; false when it keeps none. A kept
 * payload must still hold the bytes it was handed with. */
static int TakeKept(FuzzKept* taken) {
    FuzzSlot* s = Slot();
    pthread_mutex_lock(&control->lock);
    int found = s->keptCount > 0;
    if (found) {
        *taken = s->kept[0];
        memmove(&s->kept[0], &s->kept[1], (size_t)(s->keptCount - 1) * sizeof s->kept[0]);
        --s->keptCount;
    }
    pthread_mutex_unlock(&control->lock);
    if (found && taken->hasCheck && FuzzChecksum(taken->payload, taken->length) != taken->check)
        __atomic_add_fetch(&control->badPayloads, 1, __ATOMIC_RELAXED);
    return found;
}

/* Records a payload this copy keeps; false when the list is full. */
static int AddKept(const void* payload, uint32_t length, int hasCheck) {
    FuzzSlot* s = Slot();
    pthread_mutex_lock(&control->lock);
    int added = s->keptCount < FUZZ_KEPT_MAX;
    if (added) {
        FuzzKept* kept = &s->kept[s->keptCount++];
        kept->payload = payload;
        kept->length = length;
        kept->hasCheck = hasCheck;
        kept->check = hasCheck ? FuzzChecksum(payload, length) : 0;
    } else {
        ++s->keptOverflow;
    }
    pthread_mutex_unlock(&control->lock);
    return added;
}

/* [starting thread] */
EXPORT int32_t Load(const void* request, void* reply) {
    (void)request;
    PluginDescriptor* descriptor = (PluginDescriptor*)reply;
    control = (FuzzControl*)dlsym(RTLD_DEFAULT, FUZZ_CONTROL_SYMBOL);
    slot = FileSlot();
    FuzzSlot* s = Slot();
    if (!s) return 1;
    ++s->loads;
    s->loadOrder = ++control->sequence;
    if (control->mode == FUZZ_MODE_DESCRIPTOR) {
        memcpy(descriptor, s->descriptor, sizeof *descriptor);
        s->id = descriptor->id;
        return s->loadResult;
    }
    descriptor->id = FUZZ_PLUGIN_ID_BASE + (uint32_t)slot;
    for (int i = 0; i < PLUGIN_CATEGORY_MASKS; ++i) {
        switch (slot) {
            case 0: /* Everything, Write and Read. */
                descriptor->categoryMasks[i] = 0xFFFFFFFFu;
                break;
            case 1: /* Codes without a high byte only; no requests. */
                descriptor->categoryMasks[i] = 0x00FFFFFFu;
                break;
            default: /* Categories 0 and 3 only, Write and Read; a start-up IOCTL. */
                descriptor->categoryMasks[i] = i == 0 || i == 3 ? 0xFFFFFFFFu : 0;
                break;
        }
    }
    descriptor->writeEvents = 1;
    descriptor->readEvents = slot != 1;
    descriptor->startupIoctl = slot == 2;
    s->id = descriptor->id;
    return 0;
}

/* [stopping thread] */
EXPORT int32_t Unload(const void* request, void* reply) {
    (void)request;
    (void)reply;
    FuzzSlot* s = Slot();
    if (s) {
        ++s->unloads;
        s->unloadOrder = ++control->sequence;
    }
    return 0;
}

/* [starting thread] */
EXPORT int32_t Open(const void* request, void* reply) {
    (void)request;
    (void)reply;
    FuzzSlot* s = Slot();
    if (s) ++s->opens;
    return 0;
}

/* [stopping thread] */
EXPORT int32_t Close(const void* request, void* reply) {
    (void)request;
    (void)reply;
    FuzzSlot* s = Slot();
    if (s) {
        ++s->closes;
        s->closeOrder = ++control->sequence;
    }
    return 0;
}

/* [worker thread] Answers a request with the replies its payload asks for. */
EXPORT int32_t Read(const void* request, void* reply) {
    (void)reply;
    const ReadRequest* read = (const ReadRequest*)request;
    FuzzSlot* s = Slot();
    if (!s || control->mode != FUZZ_MODE_POSTING || read->requestId == 0) return 0;
    const uint8_t* asked = (const uint8_t*)read->payload;
    uint32_t count = 1, keep = 0, length = 0;
    if (asked && read->payloadLength >= 3) {
        count = asked[0] % (FUZZ_REPLY_MAX + 1);
        keep = asked[1];
        length = asked[2];
    }
    for (uint32_t n = 0; n < count; ++n) {
        uint8_t bytes[256];
        for (uint32_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = (uint8_t)(i * 7 + n + (uint32_t)slot);
        PluginEvent event = ZOVTAR_PLUGIN_EVENT_INIT(s->id, EVENT_CATEGORY_3, 0x00000100u + n);
        event.requestId = read->requestId;
        event.params[FUZZ_PARAM_KEEP] = (uint8_t)keep;
        if (length == 255) {
            event.payload = NULL;
            event.payloadLength = 8;
        } else if (length) {
            uint32_t check = FuzzChecksum(bytes, length);
            event.payload = bytes;
            event.payloadLength = length;
            memcpy(&event.params[FUZZ_PARAM_CHECK], &check, 4);
            memcpy(&event.params[FUZZ_PARAM_CHECK + 4], &length, 4);
            event.params[FUZZ_PARAM_FLAGS] = 1;
        }
        Post(&event);
    }
    __atomic_add_fetch(&control->readsDone, 1, __ATOMIC_RELEASE);
    return 0;
}

/* [delivery thread] */
EXPORT int32_t Write(const void* request, void* reply) {
    const WriteRequest* event = (const WriteRequest*)request;
    WriteReply* answer = (WriteReply*)reply;
    FuzzSlot* s = Slot();
    if (!s || control->mode != FUZZ_MODE_POSTING) return 0;
    const int hasCheck = event->params[FUZZ_PARAM_FLAGS] & 1;
    if (hasCheck) {
        const uint32_t length = Read32(&event->params[FUZZ_PARAM_CHECK + 4]);
        if (!event->payload || event->payloadLength != length ||
            FuzzChecksum(event->payload, length) != Read32(&event->params[FUZZ_PARAM_CHECK]))
            __atomic_add_fetch(&control->badPayloads, 1, __ATOMIC_RELAXED);
    }
    if (event->code == FUZZ_MARKER_CODE && event->source == FUZZ_MARKER_SOURCE) {
        __atomic_store_n(&s->markerSeen, Read32(&event->params[FUZZ_PARAM_MARKER]),
                         __ATOMIC_RELEASE);
        return 0;
    }
    const uint8_t release = event->params[FUZZ_PARAM_RELEASE];
    FuzzKept taken;
    if ((release & (1u << slot)) && TakeKept(&taken)) {
        PostRelease(taken.payload, s->id);
        /* A second release of the same copy: the copy may be gone, and no
         * other copy can be at its address yet held by this plugin, since
         * only this thread hands copies out. */
        if (release & (0x10u << slot)) PostRelease(taken.payload, s->id);
    }
    if ((event->params[FUZZ_PARAM_KEEP] & (1u << slot)) && event->payload &&
        AddKept(event->payload, event->payloadLength, hasCheck))
        answer->keep = 1;
    return 0;
}

/* [never called] */
EXPORT int32_t Seek(const void* request, void* reply) {
    (void)request;
    (void)reply;
    return 0;
}

/* [worker thread] code 1, [delivery thread] codes 2 and 3: a broadcast is
 * kept when bit `slot` of the first payload byte is set. */
EXPORT int32_t IOCTL(const void* request, void* reply) {
    const IoctlRequest* ioctl = (const IoctlRequest*)request;
    IoctlReply* answer = (IoctlReply*)reply;
    FuzzSlot* s = Slot();
    if (!s || control->mode != FUZZ_MODE_POSTING || ioctl->code == IOCTL_CODE_STARTUP) return 0;
    const uint8_t* bytes = (const uint8_t*)ioctl->payload;
    if (bytes && ioctl->payloadLength && (bytes[0] & (1u << slot)) &&
        AddKept(ioctl->payload, ioctl->payloadLength, 1))
        answer->keep = 1;
    return 0;
}
