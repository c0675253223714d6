// In-process core whose queue is served by the test instead of the delivery thread.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/DVRCore.h"

class CoreFixture : public ::testing::Test {
public:
    void SetUp() override {
        char pattern[] = "/tmp/zovtar-core-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // The way back is a descriptor, not a path: in the test's private
        // mount namespace the path of the old directory may be hidden.
        m_oldCwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_oldCwd, 0) << strerror(errno);
        ASSERT_EQ(chdir(m_dir.c_str()), 0) << m_dir << ": " << strerror(errno);
        m_core = new DVRCore(wxFileName(wxString(m_dir + "/Zovtar")));
        m_core->TEST_OpenQueue();
    }
    // Makes the core anew with the settings file at `settingsPath`.
    void UseSettingsPath(const std::string& settingsPath) {
        delete m_core;
        m_core = new DVRCore(wxFileName(wxString(m_dir + "/Zovtar")), settingsPath);
        m_core->TEST_OpenQueue();
    }
    void TearDown() override {
        delete m_core;
        if (m_oldCwd >= 0) {
            EXPECT_EQ(fchdir(m_oldCwd), 0) << strerror(errno);
            close(m_oldCwd);
        }
        std::error_code error;
        std::filesystem::remove_all(m_dir, error);
        EXPECT_FALSE(error) << m_dir << ": " << error.message();
    }

    // Posts an event and returns its status.
    int32_t Post(PluginEvent event) {
        EventResult result = ZOVTAR_EVENT_RESULT_INIT;
        result.status = 12345;
        EXPECT_EQ(m_core->PostEvent(&event, &result), 0);
        return result.status;
    }

    static PluginEvent Event(uint32_t source, uint32_t categories, uint32_t code) {
        PluginEvent event = ZOVTAR_PLUGIN_EVENT_INIT(source, categories, code);
        return event;
    }

    std::vector<DVRCore::TEST_Event> Taken() { return m_core->TEST_TakeQueued(); }

    std::string m_dir;
    int m_oldCwd = -1;  // The working directory before the test.
    DVRCore* m_core = nullptr;
};
