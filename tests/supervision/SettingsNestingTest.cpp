// The nesting guard of the settings file against the depth of what the XML parser builds.
#include <tinyxml.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "supervision/SettingsFile.h"
#include "supervision/SettingsNesting.h"

namespace {

// The depth of elements in what the parser made of `text`: the depth of its
// own recursion, one call per open element.
int ParsedDepth(const TiXmlNode& node) {
    int deepest = 0;
    for (const TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling())
        deepest = std::max(deepest, ParsedDepth(*child) + (child->ToElement() ? 1 : 0));
    return deepest;
}

int ParsedDepth(const std::string& text) {
    std::vector<char> padded(text.begin(), text.end());
    padded.resize(text.size() + 1 + kSettingsPadding, '\0');
    TiXmlDocument document;
    document.Parse(padded.data());
    return ParsedDepth(document);
}

// `levels` elements named `name` inside one another.
std::string Stack(const std::string& name, int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<" + name + ">";
    for (int i = 0; i < levels; ++i) text += "</" + name + ">";
    return text;
}

// For every byte after '<', the guard takes an element to start where the
// parser does: a stack one level deeper than allowed is refused exactly when
// the parser nests that deep, and one as deep as allowed never is.
TEST(SettingsNesting, GuardAgreesWithTheParserOnEveryByteThatMayStartAnElement) {
    int elementBytes = 0;
    for (int byte = 1; byte < 256; ++byte) {
        const std::string name = std::string(1, static_cast<char>(byte)) + "n";
        for (int levels : {kSettingsMaxDepth - 1, kSettingsMaxDepth}) {
            const std::string text = "<Ulvo>" + Stack(name, levels) + "</Ulvo>";
            const int parsed = ParsedDepth(text);
            EXPECT_EQ(SettingsNestingExceeds(text.c_str(), kSettingsMaxDepth),
                      parsed > kSettingsMaxDepth)
                << "byte 0x" << std::hex << byte << std::dec << ", " << levels
                << " levels: the parser nests " << parsed;
            if (levels == kSettingsMaxDepth && parsed > kSettingsMaxDepth) ++elementBytes;
        }
    }
    // Letters, '_' and 0x7F up: the table above did reach the parser's depth.
    EXPECT_EQ(elementBytes, 2 * 26 + 1 + (256 - 0x7F));
}

// Reading UTF-8 (after a byte-order mark, or after a declaration that names
// that encoding or none) the parser takes a lead byte and the bytes its
// sequence would have as one character, even a '<' or a quote. Where that
// hides markup from a reading byte by byte, the guard still sees the
// parser's depth; where the parser reads byte by byte, the same bytes open
// nothing. In a declaration an unquoted value ends at white space, and a
// quote after it opens no value.
TEST(SettingsNesting, GuardReadsCharacterDataAndDeclarationsAsTheParserDoes) {
    const std::string deep = Stack("a", 40);
    const struct {
        const char* name;
        std::string text;
        int depth;  // What the parser nests.
    } kCases[] = {
        {"LeadByteTakesTheLessThanOfAComment", "<?xml ?><r>\xc2<!--" + deep + "--></r>", 41},
        {"LeadByteTakesTheClosingQuote", "<?xml ?><r b=\"\xf0\"xy\">" + deep + "\"</r>", 41},
        {"AfterAnEncodingOfUtf8",
         "<?xml version='1.0' encoding='UTF-8'?><r>\xe2<!--" + deep + "--></r>", 41},
        {"AfterAByteOrderMark", "\xef\xbb\xbf<r>\xc2<!--" + deep + "--></r>", 41},
        {"ByteOrderMarkAsSpaceInADeclaration",
         "\xef\xbb\xbf<?xml\xef\xbb\xbf"
         "encoding='><!--'?>" +
             deep + "<!-- -->",
         40},
        {"UnquotedValueInADeclaration",
         "<r><?xml standalone=version=\n\"<!--?>" + deep + "-->\"</r>", 41},
        {"WithoutADeclarationByteByByte", "<r>\xc2<!--" + deep + "--></r>", 1},
        {"DeclarationInsideAnElementChangesNothing", "<r><?xml ?>\xc2<!--" + deep + "--></r>", 1},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(ParsedDepth(c.text), c.depth) << c.name << ": the parser reads otherwise";
        EXPECT_EQ(SettingsNestingExceeds(c.text.c_str(), kSettingsMaxDepth),
                  c.depth > kSettingsMaxDepth)
            << c.name;
    }
}

}  // namespace
