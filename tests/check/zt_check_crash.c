/* Test plugin for the checker: Load writes through a null pointer. */
#include <stddef.h>

#include "plugin/zovtar_plugin.h"

#define EXPORT __attribute__((visibility("default")))

/* Read at run time, so the compiler cannot see that it is null. */
static int* volatile g_nowhere = NULL;

EXPORT int32_t Load(const void* request, void* reply) {
    (void)request;
    ((PluginDescriptor*)reply)->id = 0x00C4A500u;
    *g_nowhere = 1;
    return 0;
}
