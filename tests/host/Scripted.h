// Runs the real core in the foreground with copies of the scripted test plugin
// and reads back the journal those copies write.
//
//     zt::InstallTree tree;
//     AddScripted(tree, "P1", "id 0x10\nwriteEvents 1\nmask1 0xFFFFFFFF\n");
//     CoreRun run = RunCore(tree, [](const Journal& j) { return j.Has("P1", "Open"); });
//     EXPECT_EQ(run.status, zt::Exited(0)) << run.stderrText;
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/InstallTree.h"
#include "support/Process.h"

namespace zt {

struct JournalLine {
    std::string name;  // The plugin copy, e.g. "P1".
    std::string kind;  // Load, Write, Post, Return, Attach, ...
    std::map<std::string, std::string> values;
    std::string raw;

    std::string Get(const std::string& key) const;
    long long Number(const std::string& key) const;  // Decimal or 0x hex; -1 if absent.
};

class Journal {
public:
    explicit Journal(std::vector<JournalLine> lines) : m_lines(std::move(lines)) {}
    static Journal Read(const InstallTree& tree);

    const std::vector<JournalLine>& Lines() const { return m_lines; }
    // Lines of one plugin (any when name is "") and one kind (any when "").
    std::vector<JournalLine> Of(const std::string& name, const std::string& kind) const;
    // IOCTL lines of one plugin with one code.
    std::vector<JournalLine> OfCode(const std::string& name, int code) const;
    bool Has(const std::string& name, const std::string& kind) const {
        return !Of(name, kind).empty();
    }
    // Index of the first line of name and kind; -1 if none.
    int IndexOf(const std::string& name, const std::string& kind) const;
    // The plugin names of every line of `kind`, in journal order.
    std::vector<std::string> Order(const std::string& kind) const;
    std::string Text() const;

private:
    std::vector<JournalLine> m_lines;
};

// Copies a built plugin variant into plugins/<name>.so and writes its script.
void AddScripted(const InstallTree& tree, const std::string& name, const std::string& script,
                 const std::string& variant = "zt_test_plugin.so",
                 const std::string& fileName = "");

struct CoreRun {
    std::optional<ExitStatus> status;
    std::string stdoutText;
    std::string stderrText;
    Journal journal{{}};
    bool reached = false;  // The condition held before the core was stopped.
};

// Starts the tree's core in the foreground, waits until `until` holds for
// the journal (or `limit` passes), stops it by closing stdin and returns
// what happened. `until` null stops it at once.
CoreRun RunCore(const InstallTree& tree, const std::function<bool(const Journal&)>& until,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
// The same with the tree's binary started as `options` say ("-d" is added).
CoreRun RunCore(const InstallTree& tree, RunOptions options,
                const std::function<bool(const Journal&)>& until,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// The Read calls of plugin `name` whose request, posted with the `stamp`
// post key, was posted after `name`'s Close began: none when the close pass
// shuts the gate for new workers before Close. The start-up Read (without a
// payload) is not counted. `first`, when given, gets the first such line;
// -1 when `name` has no Close in the journal.
int ReadsPostedAfterClose(const Journal& journal, const std::string& name,
                          std::string* first = nullptr);

// Hex of bytes, as the journal writes blocks.
std::string Hex(const void* data, size_t size);
// Bytes of a hex string.
std::string Unhex(const std::string& hex);

}  // namespace zt
