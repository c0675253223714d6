/* Test plugin for the checker: asks for the start-up IOCTL but exports it as
 * "Ioctl", which the core never looks up. */
#include "plugin/zovtar_plugin.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT int32_t Load(const void* request, void* reply) {
    PluginDescriptor* descriptor = (PluginDescriptor*)reply;
    (void)request;
    descriptor->id = 0x00C4A502u;
    descriptor->startupIoctl = 1;
    return 0;
}

EXPORT int32_t Ioctl(const void* request, void* reply) {
    (void)request;
    (void)reply;
    return 0;
}
