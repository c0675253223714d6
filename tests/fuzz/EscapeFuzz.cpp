// The escaping of the monitor's and the checker's text (tools/monitor/text_escape.h)
// against an independent JSON parser, jansson: whatever the bytes, the JSON
// string parses, a valid UTF-8 input comes back byte for byte, and neither
// form holds a raw control (C0, DEL, C1, U+2028, U+2029) or invalid UTF-8.
#include <jansson.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tools/monitor/text_escape.h"

namespace {

void Append(void* context, const char* bytes, size_t length) {
    static_cast<std::string*>(context)->append(bytes, length);
}

std::string Escaped(const uint8_t* data, size_t size, int json) {
    std::string out;
    TextEscape(data, size, json, Append, &out);
    return out;
}

// Valid UTF-8 as jansson judges it (it refuses to make a string of anything else).
bool ValidUtf8(const std::string& text) {
    json_t* value = json_stringn(text.data(), text.size());
    if (!value) return false;
    json_decref(value);
    return true;
}

// No byte or character that a terminal or a line-based reader takes for a command.
void CheckNoRawControl(const std::string& out) {
    const auto* b = reinterpret_cast<const unsigned char*>(out.data());
    for (size_t i = 0; i < out.size(); ++i) {
        if (b[i] < 0x20 || b[i] == 0x7F) abort();
        if (b[i] == 0xC2 && i + 1 < out.size() && b[i + 1] >= 0x80 && b[i + 1] <= 0x9F) abort();
        if (b[i] == 0xE2 && i + 2 < out.size() && b[i + 1] == 0x80 &&
            (b[i + 2] == 0xA8 || b[i + 2] == 0xA9))
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    const std::string json = "\"" + Escaped(data, size, 1) + "\"";
    CheckNoRawControl(json);
    json_error_t error;
    json_t* value = json_loadb(json.data(), json.size(), JSON_DECODE_ANY | JSON_ALLOW_NUL, &error);
    if (!value || !json_is_string(value)) abort();
    const std::string decoded(json_string_value(value), json_string_length(value));
    json_decref(value);
    if (!ValidUtf8(decoded)) abort();
    if (ValidUtf8(input) && decoded != input) abort();
    // Nothing is lost: each input byte gives at least one character back.
    if (decoded.size() < input.size()) abort();

    const std::string text = Escaped(data, size, 0);
    CheckNoRawControl(text);
    if (!ValidUtf8(text)) abort();
    return 0;
}
