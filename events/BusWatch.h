// The watcher of the bus's control records: requests, cancels and releases, which reach no Write.
#pragma once

#include "plugin/zovtar_plugin.h"

// [posting thread] Tells the watcher, if one is set (zovtar_bus_watch), of a
// request, cancel or release record as it was posted, before the core
// carries it out. Without a watcher it costs one relaxed load. No lock is
// held: the watcher is a plugin's function.
void TellBusWatcher(const PluginEvent& event);
