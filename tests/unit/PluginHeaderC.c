/* The plugin interface header compiled alone as strict C11 (with -pedantic
 * -Werror, see CMakeLists.txt): its layout checks run in every build. */
#include "plugin/zovtar_plugin.h"
/* The capture file format, which readers include alike. */
#include "capture/zovtar_capture.h"

#include "PluginLayout.h"

size_t zt_layout_c(size_t* values, size_t n) {
    size_t i = 0;
#define ZT_STORE(expr)             \
    if (i < n) values[i] = (expr); \
    ++i;
    ZT_PLUGIN_LAYOUT(ZT_STORE)
#undef ZT_STORE
    return i;
}

ZT_DEFINE_BLOCKS(zt_blocks_c)
