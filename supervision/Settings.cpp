// Core settings file: whether memory throttling is enabled.
#include <tinyxml.h>

#include "core/DVRCore.h"

const char* documentName = "core.xml";

bool DVRCore::LoadSettings() {
    bool enabled = true;
    TiXmlDocument document(documentName);
    if (document.LoadFile()) {
        TiXmlHandle root = TiXmlHandle(&document).FirstChildElement();
        TiXmlElement* memory = root.FirstChildElement("Memory").ToElement();
        int value = 1;
        if (memory && memory->QueryIntAttribute("Throttling", &value) == TIXML_SUCCESS &&
            value == 0)
            enabled = false;
    }
    SaveSettings(enabled);
    return enabled;
}

void DVRCore::SaveSettings(bool enabled) {
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto* root = new TiXmlElement("Ulvo");
    root->SetAttribute("Delta", 0);
    auto* memory = new TiXmlElement("Memory");
    memory->SetAttribute("ID", static_cast<int>(ZOVTAR_CORE_ID));
    memory->SetAttribute("Throttling", enabled ? 1 : 0);
    root->LinkEndChild(memory);
    document.LinkEndChild(root);
    document.SaveFile(documentName);  // A failed save changes nothing.
    PostDocument(document, EVENT_BROADCAST_OTHERS);
}
