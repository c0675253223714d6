// Builders of the core's XML documents; numeric attributes go through TinyXML's "%d" form.
#include "supervision/Documents.h"

#include "plugin/zovtar_plugin.h"

namespace {

// Builds the status, settings and memory documents as TinyXML trees and prints nodes as text. Each
// builder assembles its elements from the heap and hands the root to WithRoot, which puts a
// declaration before it; from then on the document owns the tree. Attributes print in the order
// they are set, so reordering the calls changes the text. The core's ID is cast to int once here
// because the numeric attributes are signed.
const int kCoreId = static_cast<int>(ZOVTAR_CORE_ID);

// A document with the declaration (no version, encoding or standalone) and `root`.
TiXmlDocument WithRoot(TiXmlElement* root) {
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    // LinkEndChild takes ownership of the pointer, so callers must neither delete root nor link it
    // elsewhere.
    document.LinkEndChild(root);
    return document;
}

}  // namespace

TiXmlDocument StatusDocument(const std::string& exeName, const std::string& version,
                             const std::vector<PluginStatus>& plugins) {
    auto* corePlugin = new TiXmlElement("Plugin");
    corePlugin->SetAttribute("Filename", exeName);
    corePlugin->SetAttribute("Opened", 1);
    corePlugin->SetAttribute("OpenCode", 0);
    corePlugin->SetAttribute("ID", kCoreId);
    auto* module = new TiXmlElement("Module");
    module->SetAttribute("Name", "Core");
    module->SetAttribute("Version", version);
    module->SetAttribute("ID", kCoreId);
    module->LinkEndChild(corePlugin);
    auto* modules = new TiXmlElement("Modules");
    modules->LinkEndChild(module);
    auto* root = new TiXmlElement("Ulvo");
    root->SetAttribute("Delta", 0);
    root->LinkEndChild(modules);
    TiXmlDocument document = WithRoot(root);

    // The plugins go after the core's own element, found again in the
    // finished document (the copy above moved nothing).
    TiXmlElement* found = TiXmlHandle(&document)
                              .FirstChildElement("Ulvo")
                              .FirstChildElement("Modules")
                              .FirstChildElement("Module")
                              .ToElement();
    for (const PluginStatus& plugin : plugins) {
        // A failed lookup leaves just the core's entry in the document.
        if (!found) break;
        TiXmlElement element("Plugin");
        element.SetAttribute("Filename", plugin.fileName);
        element.SetAttribute("Opened", 1);
        element.SetAttribute("OpenCode", plugin.openCode);
        // Keeps the low 32 bits and prints them as signed: 3000000000 comes out as -1294967296.
        element.SetAttribute("LoadTime", static_cast<int>(static_cast<uint32_t>(plugin.loadTime)));
        element.SetAttribute("OpenTime", static_cast<int>(static_cast<uint32_t>(plugin.openTime)));
        element.SetAttribute("ID", static_cast<int>(plugin.id));
        // InsertEndChild stores a clone, unlike LinkEndChild, which is why element can live on the
        // stack. Plugins keep the order of the vector.
        found->InsertEndChild(element);
    }
    return document;
}

TiXmlDocument SettingsDocument(bool throttlingEnabled) {
    auto* root = new TiXmlElement("Ulvo");
    root->SetAttribute("Delta", 0);
    auto* memory = new TiXmlElement("Memory");
    memory->SetAttribute("ID", kCoreId);
    memory->SetAttribute("Throttling", throttlingEnabled ? 1 : 0);
    root->LinkEndChild(memory);
    return WithRoot(root);
}

// Unlike the status and settings documents, this root carries no Delta attribute.
TiXmlDocument MemoryDocument(bool throttling, int32_t time) {
    auto* root = new TiXmlElement("Ulvo");
    auto* memory = new TiXmlElement("Memory");
    memory->SetAttribute("ID", kCoreId);
    memory->SetAttribute("Throttling", throttling ? 1 : 0);
    memory->SetAttribute("Time", time);
    root->LinkEndChild(memory);
    return WithRoot(root);
}

// Accepts a single element as well as a whole document; the declaration appears only when the
// document itself is passed.
std::string CompactText(const TiXmlNode& node) {
    std::string printed;
    printed << node;  // Stream printing: one line, no indentation.
    return printed;
}
