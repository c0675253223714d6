// Core settings file: whether memory throttling is enabled.
#include <fcntl.h>
#include <tinyxml.h>
#include <unistd.h>

#include <string>

#include "core/DVRCore.h"
#include "supervision/SettingsFile.h"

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

void DVRCore::SaveSettings(bool enabled) {
    TiXmlDocument document;
    BuildSettingsDocument(document, enabled);
    {
        SettingsPlace place(documentName);
        const std::string text = SettingsFileText(document);
        // A failed save changes nothing: the old file, if any, stays as it was.
        if (place.Dir() >= 0 && !text.empty()) WriteSettingsFile(place.Dir(), place.Name(), text);
    }
    PostDocument(document, EVENT_BROADCAST_OTHERS);
}
