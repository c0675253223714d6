// Private mount namespace for process-level tests: their own /tmp, /run and /dev.
//
// The test main (TestMain.cpp) calls zt::SetUpIsolation() once, before any
// thread exists. As root it moves the whole test process into a private mount
// namespace with a fresh tmpfs on /tmp (install trees) and /run (pid file,
// single-instance lock), and a fresh /dev holding only the usual character devices, so that
// "/dev/log" is free for a SyslogReceiver. Every process the test starts
// inherits the namespace; each test process has its own, so CTest may run test
// processes in parallel and none of them touches a real running instance.
//
// The test process is also made a child subreaper: a daemon that detaches
// from its parent becomes a child of the test, which can then wait for it.
//
// A test that needs any of this begins with ZT_REQUIRE_ISOLATION(); without
// root (or when a step failed) it fails with the reason: skipping would let
// a run report success with every process-level test left out.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace zt {

// Sets up the namespace; records why when it cannot. Call once, first thing in main.
void SetUpIsolation();

// True when SetUpIsolation succeeded.
bool Isolated();

// Why the process is not isolated ("" when it is).
const std::string& IsolationProblem();

// Makes `dir` read-only for as long as the object lives (a read-only bind
// mount over it, removed again by the destructor). Fails the test when the
// mount cannot be made.
class ReadOnlyMount {
public:
    explicit ReadOnlyMount(std::string dir);
    ~ReadOnlyMount();
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

private:
    std::string m_dir;
    bool m_mounted = false;
};

}  // namespace zt

// A process-level test cannot run without its namespace, and a run that
// left it out must not pass: the test fails and says what is missing.
#define ZT_REQUIRE_ISOLATION()                                                             \
    do {                                                                                   \
        if (!::zt::Isolated())                                                             \
            GTEST_FAIL() << "needs a private mount namespace (own /tmp, /run, /dev/log) "  \
                            "and could not make one: "                                     \
                         << ::zt::IsolationProblem()                                       \
                         << ". Run the tests as root where mount namespaces can be made."; \
    } while (0)
