/* The plugin interface header compiled alone as strict C99 (with -pedantic
 * -Werror, see CMakeLists.txt), the oldest C a plugin may be written in. */
#include "plugin/zovtar_plugin.h"

#include "PluginLayout.h"

ZT_DEFINE_BLOCKS(zt_blocks_c99)

/* The entry list, from the same X-macro as the core's tables. */
const char* zt_entry_name_c99(int index);
const char* zt_entry_name_c99(int index) { return zovtar_entry_name(index); }
