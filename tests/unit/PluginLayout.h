/* Sizes and offsets of the plugin interface, listed once so that a C and a
 * C++ translation unit can each report what their compiler makes of them. */
#ifndef ZT_PLUGIN_LAYOUT_H
#define ZT_PLUGIN_LAYOUT_H

#include <stddef.h>
#include <string.h>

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

/* One X(type, initialiser) per block initialiser of the header, with fixed
 * arguments (null pointers, so that the bytes do not depend on where a
 * translation unit keeps its data). */
// clang-format off
#define ZT_PLUGIN_BLOCKS(X)                                                                        \
    X(PluginEvent, ZOVTAR_PLUGIN_EVENT_INIT(0x10001u, EVENT_CATEGORY_3, 0x01000005u))             \
    X(EventResult, ZOVTAR_EVENT_RESULT_INIT)                                                       \
    X(HostDescriptor, ZOVTAR_HOST_DESCRIPTOR_INIT(NULL, NULL))                                     \
    X(PluginDescriptor, ZOVTAR_PLUGIN_DESCRIPTOR_INIT)                                             \
    X(OpenRequest, ZOVTAR_OPEN_REQUEST_INIT) X(OpenReply, ZOVTAR_OPEN_REPLY_INIT)                  \
    X(CloseRequest, ZOVTAR_CLOSE_REQUEST_INIT) X(CloseReply, ZOVTAR_CLOSE_REPLY_INIT)              \
    X(UnloadRequest, ZOVTAR_UNLOAD_REQUEST_INIT) X(UnloadReply, ZOVTAR_UNLOAD_REPLY_INIT)          \
    X(ReadRequest, ZOVTAR_READ_REQUEST_INIT(3, NULL, 7)) X(ReadReply, ZOVTAR_READ_REPLY_INIT)      \
    X(WriteRequest, ZOVTAR_WRITE_REQUEST_INIT) X(WriteReply, ZOVTAR_WRITE_REPLY_INIT)              \
    X(IoctlRequest, ZOVTAR_IOCTL_STARTUP_REQUEST_INIT)                                             \
    X(IoctlRequest, ZOVTAR_IOCTL_BROADCAST_REQUEST_INIT(IOCTL_CODE_BROADCAST_ALL, 5, NULL))        \
    X(IoctlReply, ZOVTAR_IOCTL_REPLY_INIT(IOCTL_CODE_BROADCAST_OTHERS))
// clang-format on

/* Writes the blocks of ZT_PLUGIN_BLOCKS one after the other into `out`, at
 * most n bytes; returns the bytes all of them take. Each block is a static
 * object, so that the padding a 64-bit host puts around pointers is 0 rather
 * than what the stack held (the target has none). */
#define ZT_DEFINE_BLOCKS(function)                  \
    size_t function(unsigned char* out, size_t n) { \
        size_t used = 0;                            \
        ZT_PLUGIN_BLOCKS(ZT_PUT_BLOCK)              \
        return used;                                \
    }
#define ZT_PUT_BLOCK(type, initialiser)                                         \
    {                                                                           \
        static const type block = initialiser;                                  \
        if (used + sizeof block <= n) memcpy(out + used, &block, sizeof block); \
        used += sizeof block;                                                   \
    }

#ifdef __cplusplus
extern "C" {
#endif
/* Each fills at most n values in list order and returns how many it has. */
size_t zt_layout_c(size_t* values, size_t n);
size_t zt_layout_cxx(size_t* values, size_t n);
/* The blocks of ZT_PLUGIN_BLOCKS as C99, C11 and C++20 initialise them. */
size_t zt_blocks_c99(unsigned char* out, size_t n);
size_t zt_blocks_c(unsigned char* out, size_t n);
size_t zt_blocks_cxx(unsigned char* out, size_t n);
#ifdef __cplusplus
}
#endif

#endif
