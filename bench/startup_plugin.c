/* Start-up bench plugin: measures how long the daemon takes from its start to
 * the first event delivered to every plugin.
 *
 * One build is copied as S1.so .. SN.so into <tree>/plugins; each copy takes
 * its id from the number in its file name. Copy 1 posts two events at Open.
 * Every copy takes both through Write and stamps the first one's arrival.
 * The core hands the second out only once the first has reached every copy,
 * so copy 1 creates <tree>/startup-done when the second reaches it. At Unload
 * every copy appends one line to <tree>/startup-times:
 *     <number> <Load ns> <Open ns> <first Write ns>
 * in CLOCK_MONOTONIC nanoseconds (0: not called).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "plugin/zovtar_plugin.h"

#define EXPORT __attribute__((visibility("default")))

#define STARTUP_ID_BASE 0x00D00000u
#define STARTUP_CATEGORY EVENT_CATEGORY_3
#define STARTUP_FIRST_CODE 0x00000051u  /* the measured event */
#define STARTUP_SECOND_CODE 0x00000052u /* behind it: the first has reached everyone */

static uint32_t s_number;
static uint32_t s_id;
static char s_tree[PATH_MAX];
static PostEventFunction s_post;
static int64_t s_loadNs, s_openNs, s_writeNs;

static int64_t NowNs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* This copy's number (3 for ".../S3.so") and its tree (the directory above
 * plugins/). */
static void FindSelf(void) {
    Dl_info info;
    if (!dladdr((void*)&FindSelf, &info) || !info.dli_fname) return;
    const char* slash = strrchr(info.dli_fname, '/');
    const char* name = slash ? slash + 1 : info.dli_fname;
    while (*name && (*name < '0' || *name > '9')) ++name;
    s_number = (uint32_t)strtoul(name, NULL, 10);
    if (!slash) return;
    size_t length = (size_t)(slash - info.dli_fname);
    if (length >= sizeof s_tree) return;
    memcpy(s_tree, info.dli_fname, length);
    s_tree[length] = 0;
    char* up = strrchr(s_tree, '/'); /* drop "plugins" */
    if (up) *up = 0;
}

static void Post(uint32_t code) {
    if (!s_post) return;
    PluginEvent event = ZOVTAR_PLUGIN_EVENT_INIT(s_id, STARTUP_CATEGORY, code);
    EventResult result = ZOVTAR_EVENT_RESULT_INIT;
    s_post(&event, &result);
}

static void TreeFile(const char* name, char* path, size_t size) {
    snprintf(path, size, "%s/%s", s_tree, name);
}

/* [starting thread] */
EXPORT int32_t Load(const void* request, void* reply) {
    s_loadNs = NowNs();
    const HostDescriptor* host = (const HostDescriptor*)request;
    PluginDescriptor* descriptor = (PluginDescriptor*)reply;
    FindSelf();
    s_id = STARTUP_ID_BASE + s_number;
    s_post = host ? host->postEvent : NULL;
    descriptor->id = s_id;
    descriptor->categoryMasks[3] = 0xFFFFFFFFu; /* STARTUP_CATEGORY, every code */
    descriptor->writeEvents = 1;
    return 0;
}

/* [starting thread] */
EXPORT int32_t Open(const void* request, void* reply) {
    (void)request;
    (void)reply;
    s_openNs = NowNs();
    if (s_number == 1) {
        Post(STARTUP_FIRST_CODE);
        Post(STARTUP_SECOND_CODE);
    }
    return 0;
}

/* [delivery thread] */
EXPORT int32_t Write(const void* request, void* reply) {
    (void)reply;
    const WriteRequest* event = (const WriteRequest*)request;
    if (event->categories != STARTUP_CATEGORY) return 0;
    if (event->code == STARTUP_FIRST_CODE && s_writeNs == 0) s_writeNs = NowNs();
    if (event->code == STARTUP_SECOND_CODE && s_number == 1) {
        char path[PATH_MAX + 32];
        TreeFile("startup-done", path, sizeof path);
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    return 0;
}

/* [stopping thread] */
EXPORT int32_t Unload(const void* request, void* reply) {
    (void)request;
    (void)reply;
    char path[PATH_MAX + 32];
    TreeFile("startup-times", path, sizeof path);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    char line[128];
    int length = snprintf(line, sizeof line, "%u %lld %lld %lld\n", s_number, (long long)s_loadNs,
                          (long long)s_openNs, (long long)s_writeNs);
    if (length > 0) {
        ssize_t written = write(fd, line, (size_t)length); /* one append: lines never mix */
        (void)written;
    }
    close(fd);
    return 0;
}

/* The other entry points do nothing; they are there so that loading the
 * plugin logs no missing symbols. */
static int32_t Nothing(const void* request, void* reply) {
    (void)request;
    (void)reply;
    return 0;
}

/* [stopping thread] */
EXPORT int32_t Close(const void* request, void* reply) { return Nothing(request, reply); }
/* [worker thread] never called: readEvents is 0 */
EXPORT int32_t Read(const void* request, void* reply) { return Nothing(request, reply); }
/* [never called] */
EXPORT int32_t Seek(const void* request, void* reply) { return Nothing(request, reply); }
/* [delivery thread] the core's status document */
EXPORT int32_t IOCTL(const void* request, void* reply) { return Nothing(request, reply); }
