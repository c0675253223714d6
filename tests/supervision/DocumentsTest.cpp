// The core's XML documents, byte for byte, from plain values.
#include <gtest/gtest.h>

#include "supervision/Documents.h"

namespace {

// Each case pairs a builder with the exact text CompactText must give for the document it returns,
// so attribute order, spacing, escaping and the bare declaration all count. The one parameterised
// test runs the builder in its body and compares, so covering another document takes just one more
// entry in the list.
struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the list can capture nothing and carry their
    // input values inside them.
    TiXmlDocument (*build)();
    const char* text;
};

class Documents : public ::testing::TestWithParam<Case> {};

TEST_P(Documents, PrintAsTheBusCarriesThem) {
    EXPECT_EQ(CompactText(GetParam().build()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Builders, Documents,
    ::testing::Values(
        Case{"SettingsEnabled", [] { return SettingsDocument(true); },
             "<?xml ?><Ulvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" /></Ulvo>"},
        Case{"SettingsDisabled", [] { return SettingsDocument(false); },
             "<?xml ?><Ulvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\" /></Ulvo>"},
        Case{"MemoryThrottling", [] { return MemoryDocument(true, 1234567890); },
             "<?xml ?><Ulvo><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\"1234567890\" "
             "/></Ulvo>"},
        Case{"MemoryNegativeTime", [] { return MemoryDocument(false, -5); },
             "<?xml ?><Ulvo><Memory ID=\"-2147483648\" Throttling=\"0\" Time=\"-5\" /></Ulvo>"},
        Case{"StatusWithoutPlugins", [] { return StatusDocument("Zovtar", "7.8.2.98464", {}); },
             "<?xml ?><Ulvo Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"7.8.2.98464\" "
             "ID=\"-2147483648\"><Plugin Filename=\"Zovtar\" Opened=\"1\" OpenCode=\"0\" "
             "ID=\"-2147483648\" /></Module></Modules></Ulvo>"},
        Case{"StatusPluginsInListOrderTimesAsLow32Bits",
             [] {
                 // Plugins follow the core's own entry in the order given, and wide or unsigned
                 // input prints as signed 32 bits: the load time 0x100000002 keeps its low half
                 // and prints 2, the id 0x00060000 prints 393216, and 0xFFFFFFFF prints -1. The
                 // second file name covers the escaping of markup characters.
                 return StatusDocument("Zovtar", "1.2.3.4",
                                       {{"b.so", 5, 0x100000002LL, -1, 0x00060000u},
                                        {"a & <x>.so", -7, 12, 34, 0xFFFFFFFFu}});
             },
             "<?xml ?><Ulvo Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"1.2.3.4\" "
             "ID=\"-2147483648\"><Plugin Filename=\"Zovtar\" Opened=\"1\" OpenCode=\"0\" "
             "ID=\"-2147483648\" /><Plugin Filename=\"b.so\" Opened=\"1\" OpenCode=\"5\" "
             "LoadTime=\"2\" OpenTime=\"-1\" ID=\"393216\" /><Plugin Filename=\"a &amp; "
             "&lt;x&gt;.so\" Opened=\"1\" OpenCode=\"-7\" LoadTime=\"12\" OpenTime=\"34\" "
             "ID=\"-1\" /></Module></Modules></Ulvo>"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
