/* Sizes and offsets of the plugin interface, listed once so that a C and a
 * C++ translation unit can each report what their compiler makes of them. */
#ifndef ZT_PLUGIN_LAYOUT_H
#define ZT_PLUGIN_LAYOUT_H

#include <stddef.h>

// One X per size and offset, in a fixed order; kept in columns by hand.
// clang-format off
#define ZT_PLUGIN_LAYOUT(X)                                                                        \
    X(sizeof(HostDescriptor)) X(offsetof(HostDescriptor, core)) X(offsetof(HostDescriptor, postEvent)) \
    X(sizeof(PluginDescriptor)) X(offsetof(PluginDescriptor, id))                                  \
    X(offsetof(PluginDescriptor, categoryMasks)) X(offsetof(PluginDescriptor, startupIoctl))       \
    X(offsetof(PluginDescriptor, readEvents)) X(offsetof(PluginDescriptor, writeEvents))           \
    X(offsetof(PluginDescriptor, errorCode))                                                       \
    X(sizeof(OpenRequest)) X(sizeof(OpenReply)) X(sizeof(CloseRequest)) X(sizeof(CloseReply))     \
    X(sizeof(UnloadRequest)) X(sizeof(UnloadReply))                                                \
    X(sizeof(ReadRequest)) X(offsetof(ReadRequest, onWorker)) X(offsetof(ReadRequest, payloadLength)) \
    X(offsetof(ReadRequest, payload)) X(offsetof(ReadRequest, requestId)) X(sizeof(ReadReply))     \
    X(sizeof(WriteRequest)) X(offsetof(WriteRequest, onWorker))                                    \
    X(offsetof(WriteRequest, payloadLength)) X(offsetof(WriteRequest, payload))                    \
    X(offsetof(WriteRequest, source)) X(offsetof(WriteRequest, requestId))                         \
    X(offsetof(WriteRequest, categories)) X(offsetof(WriteRequest, code))                          \
    X(offsetof(WriteRequest, params)) X(sizeof(WriteReply)) X(offsetof(WriteReply, keep))          \
    X(sizeof(IoctlRequest)) X(offsetof(IoctlRequest, code)) X(offsetof(IoctlRequest, argSize))     \
    X(offsetof(IoctlRequest, payloadLength)) X(offsetof(IoctlRequest, payload))                    \
    X(sizeof(IoctlReply)) X(offsetof(IoctlReply, keep)) X(offsetof(IoctlReply, nestedSize))        \
    X(sizeof(PluginEvent)) X(offsetof(PluginEvent, payloadLength)) X(offsetof(PluginEvent, payload)) \
    X(offsetof(PluginEvent, source)) X(offsetof(PluginEvent, requestId))                           \
    X(offsetof(PluginEvent, categories)) X(offsetof(PluginEvent, code))                            \
    X(offsetof(PluginEvent, params)) X(sizeof(EventResult)) X(offsetof(EventResult, status))
// clang-format on

#ifdef __cplusplus
extern "C" {
#endif
/* Each fills at most n values in list order and returns how many it has. */
size_t zt_layout_c(size_t* values, size_t n);
size_t zt_layout_cxx(size_t* values, size_t n);
#ifdef __cplusplus
}
#endif

#endif
