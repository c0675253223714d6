// The main of every test program: isolation first, then the framework, then the tests.
//
// A test program with a main of its own calls zt::SetUpIsolation() before
// anything else (before any thread exists) to get the same.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <wx/init.h>
#include <gtest/gtest.h>

#include "support/Isolation.h"

int main(int argc, char** argv) {
    // CTest hands over the binary; the built test plugins lie beside it.
    const char* binary = getenv("ZOVTAR_BINARY");
    if (binary && !getenv("ZOVTAR_PLUGIN_DIR")) {
        std::string dir(binary);
        dir = dir.substr(0, dir.rfind('/') + 1) + "test-plugins";
        setenv("ZOVTAR_PLUGIN_DIR", dir.c_str(), 1);
    }
    // The wall clock that tests preload into the binary lies beside it too.
    if (binary && !getenv("ZOVTAR_WALL_CLOCK")) {
        std::string lib(binary);
        lib = lib.substr(0, lib.rfind('/') + 1) + "test-preload/zt_wall_clock.so";
        setenv("ZOVTAR_WALL_CLOCK", lib.c_str(), 1);
    }
    // So does the pipe() that fails for libdaemon in the processes the
    // binary forks.
    if (binary && !getenv("ZOVTAR_NO_CHILD_PIPE")) {
        std::string lib(binary);
        lib = lib.substr(0, lib.rfind('/') + 1) + "test-preload/zt_no_child_pipe.so";
        setenv("ZOVTAR_NO_CHILD_PIPE", lib.c_str(), 1);
    }
    // The plugin header's folder, for tests that compile plugins; made
    // reachable under the private /tmp like the binary.
    if (!getenv("ZOVTAR_INCLUDE_DIR")) setenv("ZOVTAR_INCLUDE_DIR", ZT_SOURCE_INCLUDE_DIR, 1);
    // Listing the tests (CTest's discovery) needs no namespace.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    if (!listing) zt::SetUpIsolation();
    // Log targets, dynamic libraries and threads of the framework need it.
    wxInitializer framework;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
