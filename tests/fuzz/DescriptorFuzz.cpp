// Fuzz target: arbitrary bytes left by Load in the plugin descriptor, through
// the load, open, close and unload passes.
//
// Three copies of the fuzz plugin each leave 64 bytes of the input in their
// descriptor and return a word of it. Invariants: a plugin is accepted when
// Load returned 0, its error code is 0, its id is not the core's and no
// plugin loaded before it has its id; the accepted keep their descriptor as
// Load left it, in load order with the first-plugin id in front; each
// accepted plugin is opened, closed and unloaded once, closed and unloaded in
// descending shutdown key, and a refused one is not called again.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <vector>

#include <wx/filename.h>

#include "FuzzInstall.h"
#include "core/DVRCore.h"

namespace {

int SlotOf(const _PlugInInfo& plugin) {
    const wxString name = plugin.fileName;  // "F<n>.so"
    long number = 0;
    if (!name.Mid(1).BeforeFirst('.').ToLong(&number) || number < 1 || number > FUZZ_PLUGINS)
        FuzzFail("a plugin the target did not install");
    return static_cast<int>(number - 1);
}

// The descriptor that slot's Load left.
const PluginDescriptor& Left(int slot) {
    return *reinterpret_cast<const PluginDescriptor*>(ZovtarFuzzControl.slots[slot].descriptor);
}

std::string g_exePath;  // The core's executable path, beside plugins/.

}  // namespace
   // The core's executable path, beside plugins/.

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_exePath = FuzzInstall(FUZZ_PLUGINS);
    ZovtarFuzzControl.mode = FUZZ_MODE_DESCRIPTOR;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzControl& control = ZovtarFuzzControl;
    control.sequence = 0;
    constexpr size_t kPerSlot = sizeof(PluginDescriptor) + sizeof(int32_t);
    for (int i = 0; i < FUZZ_PLUGINS; ++i) {
        FuzzSlot& slot = control.slots[i];
        slot = FuzzSlot{};
        unsigned char bytes[kPerSlot] = {};
        const size_t from = i * kPerSlot;
        if (from < size) memcpy(bytes, data + from, std::min(kPerSlot, size - from));
        memcpy(slot.descriptor, bytes, sizeof slot.descriptor);
        memcpy(&slot.loadResult, bytes + sizeof slot.descriptor, sizeof slot.loadResult);
    }

    DVRCore core{wxFileName(wxString(g_exePath))};
    core.LoadPlugins();
    core.OpenPlugins();

    // What the rules accept, in load order.
    std::vector<int> order;
    for (int i = 0; i < FUZZ_PLUGINS; ++i) {
        if (control.slots[i].loads != 1) {
            fprintf(stderr, "slot %d loads %d\n", i, control.slots[i].loads);
            FuzzFail("a plugin was not loaded once");
        }
        order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return control.slots[a].loadOrder < control.slots[b].loadOrder;
    });
    std::vector<int> expected;
    std::set<uint32_t> ids;
    for (int i : order) {
        const PluginDescriptor& d = Left(i);
        if (control.slots[i].loadResult != 0 || d.errorCode != 0 || d.id == ZOVTAR_CORE_ID ||
            !ids.insert(d.id).second)
            continue;
        if (d.id == ZOVTAR_FIRST_PLUGIN_ID)
            expected.insert(expected.begin(), i);
        else
            expected.push_back(i);
    }
    std::vector<int> listed;
    for (const _PlugInInfo& plugin : core.Plugins()) {
        if (!plugin.library) FuzzFail("a record without its library");
        const int slot = SlotOf(plugin);
        if (memcmp(&plugin.descriptor, &Left(slot), sizeof(PluginDescriptor)) != 0)
            FuzzFail("the descriptor kept is not the one Load left");
        listed.push_back(slot);
    }
    if (listed != expected) FuzzFail("the plugins accepted are not those the rules accept");
    const std::set<int> accepted(expected.begin(), expected.end());
    for (int i = 0; i < FUZZ_PLUGINS; ++i)
        if (control.slots[i].opens != (accepted.count(i) ? 1 : 0))
            FuzzFail("an accepted plugin was not opened once, or a refused one was opened");

    core.ClosePlugins();
    core.UnloadPlugins();
    std::vector<int> closed(expected);
    std::sort(closed.begin(), closed.end(), [&](int a, int b) {
        return control.slots[a].closeOrder < control.slots[b].closeOrder;
    });
    for (size_t n = 0; n < closed.size(); ++n) {
        const FuzzSlot& slot = control.slots[closed[n]];
        if (slot.closes != 1 || slot.unloads != 1)
            FuzzFail("an accepted plugin was not closed and unloaded once");
        if (n > 0 && Left(closed[n - 1]).categoryMasks[5] < Left(closed[n]).categoryMasks[5])
            FuzzFail("plugins closed out of shutdown-key order");
        if (n > 0 && control.slots[closed[n - 1]].unloadOrder > slot.unloadOrder)
            FuzzFail("plugins unloaded in another order than closed");
    }
    for (int i = 0; i < FUZZ_PLUGINS; ++i)
        if (!accepted.count(i) && (control.slots[i].closes || control.slots[i].unloads))
            FuzzFail("a refused plugin was closed or unloaded");
    return 0;
}
