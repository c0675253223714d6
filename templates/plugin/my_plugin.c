/* A minimal Zovtar plugin: the start of a plugin of your own.
 *
 * It describes itself in Load, takes part in the start and the shutdown and
 * receives the broadcasts (IOCTL); it subscribes to nothing yet. To receive
 * events, set subscription masks in Load (the zovtar_delivery_pattern helper
 * gives the pattern of a code), set writeEvents, define Write and add it to
 * the list below; see the header for every entry point, the thread that
 * calls it and what may be done there.
 */
#include <zovtar/zovtar_plugin.h>

/* The plugin's id: choose one of your own, unique among the plugins of the
 * folder, not 0 and not ZOVTAR_CORE_ID (zovtar-check tells you when it is
 * not), and write it here, for example
 *     #define MY_PLUGIN_ID 0x00770001u
 * or give it on the command line (-DMY_PLUGIN_ID=0x00770001u). Until then
 * the plugin does not compile. */
#ifndef MY_PLUGIN_ID
#error "choose the plugin's id: #define MY_PLUGIN_ID in my_plugin.c"
#endif

/* The entry points the plugin defines, checked by the compiler (a misspelt
 * name is an error) and the linker (a listed one left undefined is an
 * error). Entry points keep their C names and are the only symbols exported
 * (the plugin is built with hidden visibility). */
ZOVTAR_REQUIRE_ENTRIES(Load, Unload, Open, Close, IOCTL);

/* [starting thread] Fill the descriptor, which the core cleared; 0 accepts
 * the load. */
ZOVTAR_ENTRY(Load) {
    PluginDescriptor* d = (PluginDescriptor*)reply;
    (void)request; /* the HostDescriptor: keep its post function to post events, each
                      made with ZOVTAR_PLUGIN_EVENT_INIT and ZOVTAR_EVENT_RESULT_INIT */
    d->id = MY_PLUGIN_ID;
    return 0;
}

/* [starting thread] After every plugin is loaded: start threads of your own here.
 * zovtar_log writes a record into the core's log at a <syslog.h> priority,
 * with this plugin's file name before it; do not write to stderr, which the
 * daemon discards. */
ZOVTAR_ENTRY(Open) {
    (void)request;
    (void)reply;
    zovtar_log(LOG_INFO, "open");
    return 0;
}

/* [delivery thread] A broadcast (code 2 or 3): the payload is a document of
 * the core or of another plugin, valid during the call. Do not block here. */
ZOVTAR_ENTRY(IOCTL) {
    (void)request;
    (void)reply;
    return 0;
}

/* [stopping thread] End every thread of your own before returning. */
ZOVTAR_ENTRY(Close) {
    (void)request;
    (void)reply;
    return 0;
}

/* [stopping thread] The last call before the library is released. */
ZOVTAR_ENTRY(Unload) {
    (void)request;
    (void)reply;
    return 0;
}
