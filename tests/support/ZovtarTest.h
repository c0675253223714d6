// Base fixture for tests of the Zovtar binary: an install tree and a syslog receiver, isolated.
//
//     class MyTest : public zt::ZovtarTest {};
//     TEST_F(MyTest, Something) {
//         zt::Process run = zt::StartForeground(zt::Options(Tree()));
//         ...
//     }
//
// Without isolation the test fails before anything is created, so the
// machine's /tmp, /run and /dev/log are never touched.
#pragma once

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/Zovtar.h"

namespace zt {

class ZovtarTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZT_REQUIRE_ISOLATION();
        // The private /run is the process's, shared by its cases when the
        // program runs whole: a pid file that an earlier case's daemon left
        // (a crash, a kill) is not this case's.
        std::error_code ignored;
        std::filesystem::remove(kPidFile, ignored);
        m_tree.emplace();
        m_syslog.emplace();
        ASSERT_FALSE(HasFailure()) << "the test could not be set up";
    }

    InstallTree& Tree() { return *m_tree; }
    SyslogReceiver& Syslog() { return *m_syslog; }

private:
    std::optional<InstallTree> m_tree;
    std::optional<SyslogReceiver> m_syslog;
};

}  // namespace zt
