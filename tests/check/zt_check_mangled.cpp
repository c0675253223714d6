// Test plugin for the checker: Load written as a C++ function, without extern "C".
#include "plugin/zovtar_plugin.h"

__attribute__((visibility("default"))) int32_t Load(const void* request, void* reply) {
    (void)request;
    static_cast<PluginDescriptor*>(reply)->id = 0x00C4A503u;
    return 0;
}
