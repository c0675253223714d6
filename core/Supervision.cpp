// The core's supervision: the scheduler loop, heap measurement and throttling, the settings
// file and the status document.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <string>

#include "Version.h"
#include "core/DVRCore.h"
#include "core/PluginThread.h"
#include "core/ServiceThreads.h"
#include "supervision/Documents.h"
#include "supervision/Scheduler.h"
#include "supervision/SettingsFile.h"

uint64_t DVRCore::HeapInUse() {
    // mallinfo2 reports in size_t fields; the older mallinfo's int fields
    // wrap above 2 GiB and would make a huge heap look small.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    struct mallinfo2 info = mallinfo2();
#else
    struct mallinfo info = mallinfo();
#endif
    // Payload blocks kept in the posters' caches count as the memory they
    // are: the caches keep little, and the rest is given back to malloc.
    return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
}

void DVRCore::UpdateThrottling(bool over, int32_t now) {
    const ThrottleState::Verdict verdict = m_throttleState.Update(over, now);
    m_throttling.store(verdict.throttling, std::memory_order_relaxed);
    switch (verdict.notice) {
        case ThrottleState::Notice::kNone:
            return;
        case ThrottleState::Notice::kLow:
            PostText("available system memory is low, throttling video");
            break;
        case ThrottleState::Notice::kOk:
            PostText("available system memory ok, not throttling video");
            break;
    }
    PostMemoryDocument(verdict.documentTime);
}

void DVRCore::PostMemoryDocument(int32_t time) {
    PostDocument(MemoryDocument(Throttling(), time), EVENT_CATEGORY_2);
}

const char* documentName = "core.xml";

namespace {

// The folder of `path` (the working directory when it names none), open for
// reading and syncing, and the name of the file in it. The descriptor is
// closed with the object; it is -1 when the folder cannot be opened.
class SettingsPlace {
public:
    explicit SettingsPlace(const std::string& path) {
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : path.substr(0, slash);
        m_name = slash == std::string::npos ? path : path.substr(slash + 1);
        m_dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~SettingsPlace() {
        if (m_dir >= 0) close(m_dir);
    }
    SettingsPlace(const SettingsPlace&) = delete;
    SettingsPlace& operator=(const SettingsPlace&) = delete;

    int Dir() const { return m_dir; }
    const char* Name() const { return m_name.c_str(); }

private:
    int m_dir = -1;
    std::string m_name;
};

}  // namespace

bool DVRCore::LoadSettings() {
    SettingsPlace place(documentName);
    const bool enabled = place.Dir() < 0 || ReadSettings(place.Dir(), place.Name());
    SaveSettings(enabled);
    return enabled;
}

// Writes the settings file and posts the same document on the bus.
void DVRCore::SaveSettings(bool enabled) {
    const TiXmlDocument document = SettingsDocument(enabled);
    {
        SettingsPlace place(documentName);
        const std::string text = SettingsFileText(document);
        // A failed save changes nothing: the old file, if any, stays as it was.
        if (place.Dir() >= 0 && !text.empty()) WriteSettingsFile(place.Dir(), place.Name(), text);
    }
    PostDocument(document, EVENT_BROADCAST_OTHERS);
}

bool DVRCore::PublishStatus() {
    OpenPlugins();
    std::vector<PluginStatus> plugins;
    plugins.reserve(OwnList().size());
    for (const _PlugInInfo& plugin : OwnList())
        plugins.push_back({std::string(plugin.fileName.fn_str()), plugin.openCode, plugin.loadTime,
                           plugin.openTime, plugin.descriptor.id});
    PostDocument(
        StatusDocument(std::string(m_exePath.GetFullName().fn_str()), ZOVTAR_VERSION, plugins),
        EVENT_BROADCAST_OTHERS);
    return true;
}

void DVRCore::StartReadWorkers() {
    for (_PlugInInfo& plugin : OwnList())
        if (plugin.library && plugin.descriptor.readEvents) StartReadWorker(this, plugin);
}

void DVRCore::SchedulerLoop(pt::thread& self) {
    StartReadWorkers();
    bool enabled = LoadSettings();
    if (self.get_signaled()) return;
    SchedulerTicker ticker(enabled, &DVRCore::HeapInUse);
    auto& scheduler = static_cast<SchedulerThread&>(self);
    for (;;) {
        scheduler.Pause(100);
        ApplyTick(ticker.Tick(ReadClocks()));
        RecordLostReads(false);
        if (self.get_signaled()) return;
    }
}

void DVRCore::ApplyTick(const TickOutcome& tick) {
    if (tick.jumped) PostText(wxString::Format("system time changed by %d seconds", tick.jump));
    if (tick.firstDocument) PostMemoryDocument(tick.second);
    if (tick.measured) UpdateThrottling(tick.over, tick.second);
}
