/* Test plugin for the checker: Load calls a function that no library defines. */
#include "plugin/zovtar_plugin.h"

#define EXPORT __attribute__((visibility("default")))

/* Declared, never defined: the library links only without --no-undefined. */
extern int32_t zt_check_absent(void);

EXPORT int32_t Load(const void* request, void* reply) {
    (void)request;
    ((PluginDescriptor*)reply)->id = 0x00C4A501u;
    return zt_check_absent();
}
