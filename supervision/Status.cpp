// Status document: the core's version and executable, and every plugin.
#include <tinyxml.h>

#include "Version.h"
#include "core/DVRCore.h"

bool DVRCore::PublishStatus() {
    OpenPlugins();

    const char* version = ZOVTAR_VERSION;
    const int coreId = static_cast<int>(ZOVTAR_CORE_ID);

    auto* corePlugin = new TiXmlElement("Plugin");
    corePlugin->SetAttribute("Filename", std::string(m_exePath.GetFullName().fn_str()));
    corePlugin->SetAttribute("Opened", 1);
    corePlugin->SetAttribute("OpenCode", 0);
    corePlugin->SetAttribute("ID", coreId);
    auto* module = new TiXmlElement("Module");
    module->SetAttribute("Name", "Core");
    module->SetAttribute("Version", version);
    module->SetAttribute("ID", coreId);
    module->LinkEndChild(corePlugin);
    auto* modules = new TiXmlElement("Modules");
    modules->LinkEndChild(module);
    auto* root = new TiXmlElement("Ulvo");
    root->SetAttribute("Delta", 0);
    root->LinkEndChild(modules);
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    document.LinkEndChild(root);

    TiXmlElement* found =
        TiXmlHandle(&document).FirstChildElement("Ulvo").FirstChildElement("Modules")
            .FirstChildElement("Module").ToElement();
    for (const _PlugInInfo& plugin : m_plugins) {
        if (!found) break;
        TiXmlElement element("Plugin");
        element.SetAttribute("Filename", std::string(plugin.fileName.fn_str()));
        element.SetAttribute("Opened", 1);
        element.SetAttribute("OpenCode", plugin.openCode);
        element.SetAttribute("LoadTime", static_cast<int>(static_cast<uint32_t>(plugin.loadTime)));
        element.SetAttribute("OpenTime", static_cast<int>(static_cast<uint32_t>(plugin.openTime)));
        element.SetAttribute("ID", static_cast<int>(plugin.descriptor.id));
        found->InsertEndChild(element);
    }
    PostDocument(document, EVENT_BROADCAST_OTHERS);
    return true;
}
