/* The plugin's test: my_plugin.so run by the plugin test harness
 * (<zovtar/harness.h>) in this process, as the core would run it, without
 * the daemon. The harness applies the core's rules (the checks of Load, the
 * subscription match, the stream and reply gates) and reports at the end
 * what the plugin still holds, posts after Close, threads left running after
 * Unload and replies from the wrong thread.
 *
 * Run by ctest with the plugin's path; a failed check prints what it found
 * and the status is 1. Add a block per behaviour of your plugin: the events
 * you give it (zh_deliver), the posts you expect back (zh_post_at) and the
 * statuses you answer them with (zh_push_status). */
#include <stdio.h>
#include <string.h>

#include <zovtar/harness.h>

static int g_failed;

#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            g_failed = 1;                                                           \
        }                                                                           \
    } while (0)

int main(int argc, char** argv) {
    ZovtarHarness* h;
    const PluginDescriptor* d;
    static const char status[] = "<Status/>";
    PluginEvent broadcast;
    uint32_t kept = 1;
    if (argc != 2) {
        fprintf(stderr, "usage: %s PLUGIN.so\n", argv[0]);
        return 2;
    }
    h = zh_create();
    CHECK(h != NULL);
    if (!h) return 1;

    /* Load by the core's rules: accepted, without a warning (an id the core
     * refuses or warns about would be one), asking for no Write or Read. */
    CHECK(zh_load(h, argv[1]) == ZH_OK);
    fputs(zh_load_record(h), stderr);
    CHECK(zh_load_record(h)[0] == '\0');
    d = zh_descriptor(h);
    CHECK(d != NULL && !d->writeEvents && !d->readEvents);

    /* Open returns 0 and logs "open". */
    CHECK(zh_open(h) == 0);
    CHECK(zh_log_count(h) == 1 && strcmp(zh_log_text(h, 0), "open") == 0);

    /* A broadcast of the core's reaches IOCTL (code 3), whatever the masks;
     * the plugin does not keep its payload and posts nothing. */
    broadcast = zh_event(ZOVTAR_CORE_ID, EVENT_BROADCAST_ALL, 0, status, sizeof status - 1);
    CHECK(zh_deliver(h, &broadcast, &kept) == ZH_CALL_IOCTL_ALL);
    CHECK(kept == 0);
    CHECK(zh_post_count(h) == 0);

    /* The stop: nothing held, posted late or left running. */
    CHECK(zh_close(h) == ZH_OK);
    CHECK(zh_unload(h) == ZH_OK);
    fputs(zh_findings(h), stderr);
    CHECK(zh_finding_count(h) == 0);
    zh_destroy(h);
    if (!g_failed) printf("my_plugin: all checks passed\n");
    return g_failed;
}
