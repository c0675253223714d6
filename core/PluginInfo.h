// The core's record of one accepted plugin, and the fence that keeps its
// library loaded while worker threads are inside it.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include <wx/dynlib.h>
#include <wx/string.h>

#include "plugin/zovtar_plugin.h"

class PluginThread;

// Entry indices, in the order the symbols are looked up.
enum PluginEntryIndex {
    kEntryLoad = 0,
    kEntryUnload,
    kEntryOpen,
    kEntryClose,
    kEntryRead,
    kEntryWrite,
    kEntrySeek,
    kEntryIoctl,
    kEntryCount
};

// Counts the worker threads still inside one plugin; the unload pass waits
// for the count to reach zero before it releases the library.
class PluginFence {
public:
    void Enter();
    void Leave();
    void WaitIdle();

private:
    std::mutex m_lock;
    std::condition_variable m_idle;
    int m_active = 0;  // Guarded by m_lock.
};

struct _PlugInInfo {
    std::unique_ptr<wxDynamicLibrary> library;  // Null: the record is skipped by every pass.
    PluginEntry entries[kEntryCount] = {};      // Load ... IOCTL; null where absent.
    PluginThread* ioctlWorker = nullptr;        // Start-up IOCTL worker; never dereferenced.
    PluginThread* readWorker = nullptr;         // Start-up Read worker; never dereferenced.
    PluginDescriptor descriptor{};              // As Load left it.
    wxString fileName;                          // Name as listed, without directory.
    int32_t openCode = 0;
    int64_t loadTime = 0;  // Milliseconds inside Load.
    int64_t openTime = 0;  // Milliseconds inside Open.
    std::shared_ptr<PluginFence> fence = std::make_shared<PluginFence>();

    PluginEntry Entry(PluginEntryIndex index) const { return entries[index]; }
};

// Shutdown order: true when a's key (categoryMasks[5]) is greater than b's.
bool compare_watchdogServices(_PlugInInfo const& a, _PlugInInfo const& b);
