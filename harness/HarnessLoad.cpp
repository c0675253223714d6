// Loading one plugin as the core loads each of its folder: the trust checks, the library, Load and
// the checks of what it gave back, with the core's own rules and words.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/PluginTrust.h"
#include "harness/Harness.h"
#include "harness/ThreadKind.h"

namespace zh {

namespace {

// Closes a descriptor at the end of its scope.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

int Harness::Refuse(const std::string& text) {
    m_loadRecord += text + "\n";
    if (m_library) dlclose(m_library);
    m_library = nullptr;
    for (PluginEntry& entry : m_entries) entry = nullptr;
    return ZH_REFUSED;
}

bool Harness::HasEntry(const char* name) const {
    for (int i = 0; i < kEntryCount; ++i)
        if (name && strcmp(name, zovtar_entry_name(i)) == 0) return m_entries[i] != nullptr;
    return false;
}

int Harness::Load(const char* path) {
    if (m_stage != Stage::kCreated || m_library || !path) return ZH_MISUSE;
    const std::string full = path;
    const size_t slash = full.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : full.substr(0, slash ? slash : 1);
    const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    m_fileName = name;
    m_loadRecord.clear();
    // Threads that run before the plugin's code does are not the plugin's.
    // A runtime that starts a thread of its own at the process's first
    // thread creation (ThreadSanitizer's) has started it by then.
    pthread_t first;
    if (pthread_create(
            &first, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
        pthread_join(first, nullptr);
    m_threadsBefore = ProcessThreads();

    // The folder and the file as the core trusts them, for the user this
    // process runs as.
    const uid_t user = geteuid();
    zv::Resolved dir = zv::OpenTrustedFolder(folder, user);
    Fd dirFd{dir.fd};
    if (dir.fd < 0)
        return Refuse("plugin folder " + folder + " refused: " +
                      (dir.problem.empty() ? std::string(strerror(dir.error)) : dir.problem));
    zv::Resolved file = zv::OpenTrustedEntry(dir.fd, folder, name, user);
    Fd fileFd{file.fd};
    if (file.fd < 0)
        return Refuse("plugin " + name + " refused: " +
                      (file.problem.empty() ? std::string(strerror(file.error)) : file.problem));

    // Loaded by its path with every symbol bound now, as the core does; the
    // object mapped must be the file that was checked.
    // A bare name would be looked up in the library path, not taken here.
    m_library = dlopen((slash == std::string::npos ? "./" + full : full).c_str(), RTLD_NOW);
    if (!m_library) {
        const char* error = dlerror();
        return Refuse("plugin " + name + " refused: " + (error ? error : "it cannot be loaded"));
    }
    link_map* map = nullptr;
    struct stat mapped {};
    if (dlinfo(m_library, RTLD_DI_LINKMAP, &map) != 0 || !map || stat(map->l_name, &mapped) != 0 ||
        mapped.st_dev != file.st.st_dev || mapped.st_ino != file.st.st_ino)
        return Refuse("plugin " + name + " refused: the library loaded is not the file checked");

    for (int i = 0; i < kEntryCount; ++i)
        m_entries[i] = reinterpret_cast<PluginEntry>(dlsym(m_library, zovtar_entry_name(i)));
    if (!m_entries[kLoad]) return Refuse("plugin " + name + " refused: it exports no Load entry");

    HostDescriptor host = ZOVTAR_HOST_DESCRIPTOR_INIT(this, &FlatPluginEvent);
    m_descriptor = ZOVTAR_PLUGIN_DESCRIPTOR_INIT;
    int32_t result = 0;
    bool returned;
    {
        ThreadKindScope caller(ZH_THREAD_CALLER);
        returned = Call(kLoad, &host, &m_descriptor, &result);
    }
    m_loadResult = result;
    m_loadCalled = true;
    // Refused as a failed Load: the library is released, no Unload.
    if (!returned) return Refuse("plugin " + name + " refused: Load threw an exception");
    if (const std::string refusal = zv::JudgeLoad(result, m_descriptor); !refusal.empty())
        return Refuse("plugin " + name + " " + refusal);
    const zv::IdVerdict id = zv::JudgeId(m_descriptor.id);
    if (id.refused) return Refuse("plugin " + name + " " + id.text);
    if (!id.text.empty()) m_loadRecord += "plugin " + name + " " + id.text + "\n";
    for (const std::string& text : zv::MissingEntries(m_descriptor, m_entries))
        m_loadRecord += "plugin " + name + " " + text + "\n";
    m_stage = Stage::kLoaded;
    if (m_descriptor.startupIoctl && m_entries[kIoctl]) {
        auto worker = std::make_unique<Worker>();
        worker->entry = kIoctl;
        StartWorker(std::move(worker));
    }
    return ZH_OK;
}

}  // namespace zh
