/* A minimal Zovtar plugin: the start of a plugin of your own.
 *
 * It describes itself in Load and takes part in the start and the shutdown;
 * it subscribes to nothing yet. To receive events, set subscription masks in
 * Load (the zovtar_delivery_pattern helper gives the pattern of a code), set
 * writeEvents and add Write; see the header for every entry point, the thread
 * that calls it and what may be done there.
 *
 * Give the plugin an id of its own: unique among the plugins of the folder,
 * not 0 and not ZOVTAR_CORE_ID. zovtar-check tells you when it is not.
 */
#include <zovtar/zovtar_plugin.h>

/* Entry points keep their C names and are the only symbols exported (the
 * plugin is built with hidden visibility). */
#ifndef ZOVTAR_EXPORT
#define ZOVTAR_EXPORT __attribute__((visibility("default")))
#endif

#define MY_PLUGIN_ID 0x00770001u

/* [starting thread] Fill the descriptor, which the core cleared; 0 accepts
 * the load. */
ZOVTAR_EXPORT int32_t Load(const void* request, void* reply) {
    PluginDescriptor* d = reply;
    (void)request; /* the HostDescriptor: keep its post function to post events */
    d->id = MY_PLUGIN_ID;
    return 0;
}

/* [starting thread] After every plugin is loaded: start threads of your own here. */
ZOVTAR_EXPORT int32_t Open(const void* request, void* reply) {
    (void)request;
    (void)reply;
    return 0;
}

/* [stopping thread] End every thread of your own before returning. */
ZOVTAR_EXPORT int32_t Close(const void* request, void* reply) {
    (void)request;
    (void)reply;
    return 0;
}

/* [stopping thread] The last call before the library is released. */
ZOVTAR_EXPORT int32_t Unload(const void* request, void* reply) {
    (void)request;
    (void)reply;
    return 0;
}
