// In-process core whose queue is served by the test instead of the delivery thread.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/DVRCore.h"

// Gives each test a core of its own, built on a path inside a fresh temporary directory that is
// also the working directory until TearDown. A test fills an event with Event, sends it through
// Post, which expects it to be accepted, and looks at what was queued with Taken.
class CoreFixture : public ::testing::Test {
public:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array.
        char pattern[] = "/tmp/zovtar-core-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        ASSERT_EQ(getcwd(m_oldCwd, sizeof m_oldCwd), m_oldCwd);
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
        m_core = new DVRCore(wxFileName(wxString(m_dir + "/Zovtar")));
        m_core->TEST_OpenQueue();
    }
    void TearDown() override {
        delete m_core;
        // The process leaves the directory before it is removed.
        EXPECT_EQ(chdir(m_oldCwd), 0);
        std::string command = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // Posts an event and returns its status.
    int32_t Post(PluginEvent event) {
        // The status starts at a nonzero value, so a PostEvent that never writes it cannot pass
        // for status 0.
        EventResult result{sizeof(EventResult), EVENT_RESULT_VERSION, 12345};
        EXPECT_EQ(m_core->PostEvent(&event, &result), 0);
        return result.status;
    }

    static PluginEvent Event(uint32_t source, uint32_t categories, uint32_t code) {
        PluginEvent event;
        memset(&event, 0, sizeof event);
        event.size = sizeof event;
        event.version = PLUGIN_EVENT_VERSION;
        event.source = source;
        event.categories = categories;
        event.code = code;
        return event;
    }

    std::vector<DVRCore::TEST_Event> Taken() { return m_core->TEST_TakeQueued(); }

    std::string m_dir;
    char m_oldCwd[4096];
    DVRCore* m_core = nullptr;
};
