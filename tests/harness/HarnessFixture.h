// Fixtures of the harness's tests: a folder of plugins with their scripts and journal, and one
// harness for the length of a test.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <zovtar/harness.h>

namespace zt {

// A throwaway folder laid out as the scripted test plugin expects it:
// plugins/NAME.so (copies), scripts/NAME.conf, flags/, journal. Removed with
// everything in it at the end.
class PluginTree {
public:
    PluginTree();
    ~PluginTree();
    PluginTree(const PluginTree&) = delete;
    PluginTree& operator=(const PluginTree&) = delete;

    const std::string& Dir() const { return m_dir; }
    // Copies `file` (a path) to plugins/NAME.so and returns the copy's path.
    std::string AddPlugin(const std::string& file, const std::string& name) const;
    // The scripted test plugin (a variant of it) as plugins/NAME.so, with
    // `script` as its script.
    std::string AddScripted(const std::string& name, const std::string& script,
                            const std::string& variant = "zt_test_plugin.so") const;
    // Creates flags/FLAG, which the script's `wait flag=FLAG` waits for.
    void SetFlag(const std::string& flag) const;
    // The journal's lines of `kind` ("Write", "Post"...), in order.
    std::vector<std::string> Journal(const std::string& kind) const;
    // Waits, up to a limit for a loaded machine, until a journal line of
    // `kind` holds `text`; false when none came.
    bool WaitForJournal(const std::string& kind, const std::string& text) const;

private:
    std::string m_dir;
};

// The value of `key` in a journal line ("code=0x..." gives "0x..."), "" when absent.
std::string Field(const std::string& line, const std::string& key);

// One harness, destroyed at the end of the scope; the test fails when none
// could be made.
class Harness {
public:
    Harness();
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
    ZovtarHarness* get() const { return m_h; }
    operator ZovtarHarness*() const { return m_h; }
    // Destroys the harness before the end of the scope.
    void Destroy();

private:
    ZovtarHarness* m_h;
};

// The posts taken so far, and those of them that are not releases.
std::vector<ZhPost> Posts(ZovtarHarness* h);
std::vector<ZhPost> NonReleases(ZovtarHarness* h);
// The payload of a post as text.
std::string Text(const ZhPost& post);
// Every record the plugin logged, one line each.
std::string LogLines(ZovtarHarness* h);

// Under qemu-user (the cross build's tests) the process is the emulator's,
// which now and then starts a thread of its own while a case runs; the
// harness cannot tell it from the plugin's, so there a thread left behind is
// judged only in the case made for it, and on the native build in every case.
constexpr bool kUnderEmulator =
#ifdef ZT_UNDER_EMULATOR
    true;
#else
    false;
#endif

// What the harness found at the end, one finding a line, as the tests judge
// it: under the emulator without threads left behind.
std::string Findings(ZovtarHarness* h);

}  // namespace zt
