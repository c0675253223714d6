// The core's own notifications: short texts and XML documents as events.
#include <string.h>

#include <string>

#include <tinyxml.h>

#include "core/DVRCore.h"

namespace {

void PostCoreEvent(DVRCore& core, const char* data, size_t length, uint32_t categories,
                   uint32_t code) {
    PluginEvent event = ZOVTAR_PLUGIN_EVENT_INIT(ZOVTAR_CORE_ID, categories, code);
    event.payloadLength = static_cast<uint32_t>(length);
    event.payload = length ? data : nullptr;
    EventResult result = ZOVTAR_EVENT_RESULT_INIT;
    core.PostEvent(&event, &result);
}

}  // namespace

void DVRCore::PostText(const wxString& text) {
    // The program's text is narrow; the payload is its bytes without a NUL.
    wxScopedCharBuffer bytes = text.mb_str(wxConvLibc);
    PostCoreEvent(*this, bytes.data(), bytes.length(), EVENT_CATEGORY_6, EVENT_CODE_CORE_TEXT);
}

void DVRCore::PostDocument(const TiXmlNode& document, uint32_t categories) {
    std::string printed;
    printed << document;  // Stream printing: one line, no indentation.
    PostCoreEvent(*this, printed.data(), printed.size(), categories, EVENT_CODE_CORE_DOCUMENT);
}
