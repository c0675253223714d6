// Status document: the core's version and executable, and every plugin.
#include "Version.h"
#include "core/DVRCore.h"
#include "supervision/Documents.h"

bool DVRCore::PublishStatus() {
    // Runs before the list is read, so the document shows the plugins as this call leaves them.
    OpenPlugins();
    std::vector<PluginStatus> plugins;
    plugins.reserve(OwnList().size());
    // Values fill PluginStatus by position; loadTime and openTime share a type, so swapping them
    // would still compile.
    for (const _PlugInInfo& plugin : OwnList())
        plugins.push_back({std::string(plugin.fileName.fn_str()), plugin.openCode,
                           plugin.loadTime, plugin.openTime, plugin.descriptor.id});
    PostDocument(StatusDocument(std::string(m_exePath.GetFullName().fn_str()), ZOVTAR_VERSION,
                                plugins),
                 EVENT_BROADCAST_OTHERS);
    // Constant, so it says nothing about the post.
    return true;
}
