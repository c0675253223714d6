// The plugin test harness in one translation unit: the bus's parts it shares with the core and its
// own files, for a build of the library from the installed kit (one file to compile, as CMake's
// Zovtar::harness and a build through pkg-config do) and from this tree alike.
//
// The include root is this tree's top (or the kit's copy of the same files).
#include "base/Mutex.cpp"
#include "base/Sync.cpp"
#include "core/PluginTrust.cpp"
#include "events/PayloadRefs.cpp"
#include "events/ReplyGate.cpp"
#include "events/StreamGate.cpp"
#include "harness/Harness.cpp"
#include "harness/HarnessApi.cpp"
#include "harness/HarnessLoad.cpp"
#include "harness/HarnessPost.cpp"
#include "harness/HarnessReplay.cpp"
