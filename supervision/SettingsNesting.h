// The nesting guard of the settings file: how deep the XML parser would nest a text's elements.
#pragma once

// True when the elements of the NUL-terminated `text` may nest deeper than
// `limit` when the XML parser reads it: the parser recurses once per open
// element, so this bounds its stack. It never says no where the parser nests
// deeper; it may say yes for a text the parser gives up on earlier, or reads
// in another encoding than the one that nests deeper.
bool SettingsNestingExceeds(const char* text, int limit);
