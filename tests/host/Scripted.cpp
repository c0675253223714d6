// Journal reading and foreground runs of the core with scripted plugins.
#include "host/Scripted.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/Zovtar.h"

namespace zt {

// An absent key and a key written with nothing after its '=' both give an empty string.
std::string JournalLine::Get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

// Base 0 lets the prefix choose the radix: "0x10" gives 16, "16" gives 16 and "010" gives 8. An
// absent key gives -1, while a value that doesn't start with a number makes stoll throw.
long long JournalLine::Number(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return -1;
    return std::stoll(it->second, nullptr, 0);
}

// Parses the whole file afresh on each call. A journal that doesn't exist yet reads as empty, so
// RunCore can poll before the first line is written.
Journal Journal::Read(const InstallTree& tree) {
    std::ifstream in(tree.Path("journal"));
    std::vector<JournalLine> lines;
    std::string raw;
    while (std::getline(in, raw)) {
        JournalLine line;
        line.raw = raw;
        std::istringstream words(raw);
        words >> line.name >> line.kind;
        std::string word;
        while (words >> word) {
            auto eq = word.find('=');
            // Splits at the first '=', so "a=b=c" stores "b=c" under "a". A word without '='
            // survives only in raw, and a repeated key keeps its last value.
            if (eq != std::string::npos) line.values[word.substr(0, eq)] = word.substr(eq + 1);
        }
        lines.push_back(std::move(line));
    }
    return Journal(std::move(lines));
}

// An empty name or kind matches everything: Of("bad", "") returns all lines of "bad", in file
// order.
std::vector<JournalLine> Journal::Of(const std::string& name, const std::string& kind) const {
    std::vector<JournalLine> out;
    for (const JournalLine& line : m_lines)
        if ((name.empty() || line.name == name) && (kind.empty() || line.kind == kind))
            out.push_back(line);
    return out;
}

std::vector<JournalLine> Journal::OfCode(const std::string& name, int code) const {
    std::vector<JournalLine> out;
    for (const JournalLine& line : Of(name, "IOCTL"))
        if (line.Number("code") == code) out.push_back(line);
    return out;
}

// Unlike in Of, an empty argument is no wildcard here.
int Journal::IndexOf(const std::string& name, const std::string& kind) const {
    for (size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].name == name && m_lines[i].kind == kind) return static_cast<int>(i);
    return -1;
}

// Names repeat once per matching line, so the size of the result counts the calls.
std::vector<std::string> Journal::Order(const std::string& kind) const {
    std::vector<std::string> out;
    for (const JournalLine& line : m_lines)
        if (line.kind == kind) out.push_back(line.name);
    return out;
}

std::string Journal::Text() const {
    std::string text;
    for (const JournalLine& line : m_lines) text += line.raw + "\n";
    return text;
}

void AddScripted(const InstallTree& tree, const std::string& name, const std::string& script,
                 const std::string& variant, const std::string& fileName) {
    namespace fs = std::filesystem;
    const std::string source = RequiredEnv("ZOVTAR_PLUGIN_DIR") + "/" + variant;
    // fileName is relative to the plugins folder, so "../lib/bad.so" lands beside it, while the
    // script is still stored under name.
    const std::string target = tree.Path("plugins/" + (fileName.empty() ? name + ".so" : fileName));
    // The core refuses plugins and folders that others than their owner may
    // write: the modes are set here, whatever the umask of the test run.
    const fs::perms mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    std::error_code error;
    const fs::path folder = fs::path(target).parent_path();
    // Only a folder created here gets the mode. An existing one keeps its own, so permissions a
    // test has set on it survive later calls.
    if (!fs::exists(folder)) {
        fs::create_directories(folder, error);
        if (!error) fs::permissions(folder, mode, error);
    }
    if (!error) fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
    if (!error) fs::permissions(target, mode, error);
    ASSERT_FALSE(error) << "copy " << source << ": " << error.message();
    fs::create_directories(tree.Path("scripts"), error);
    std::ofstream(tree.Path("scripts/" + name + ".conf")) << script;
}

CoreRun RunCore(const InstallTree& tree, const std::function<bool(const Journal&)>& until,
                std::chrono::milliseconds limit) {
    return RunCore(tree, Options(tree), until, limit);
}

CoreRun RunCore(const InstallTree& tree, RunOptions options,
                const std::function<bool(const Journal&)>& until, std::chrono::milliseconds limit) {
    CoreRun result;
    Process run = StartForeground(std::move(options));
    if (!run) return result;
    // Startup and polling share this one limit: if startup takes 4 s of 10 s, 6 s remain for the
    // journal.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!until) {
        result.reached = true;
    } else {
        // Wait for the core to be up before judging the journal.
        run.WaitForStdout("press any key", limit);
        while (std::chrono::steady_clock::now() < deadline) {
            if (until(Journal::Read(tree))) {
                result.reached = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Done after a timeout too, so a failed run still ends and yields its status and output for
    // the test's message.
    run.CloseStdin();
    result.status = run.Wait();
    result.stdoutText = run.Stdout();
    result.stderrText = run.Stderr();
    // Read again after the exit, because Close and Unload are journalled during the stop, later
    // than the last poll.
    result.journal = Journal::Read(tree);
    return result;
}

std::string Hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned bytes keep the index within 0 to 15: 0xF0 shifts to 15, where a negative char would
    // shift to a negative index.
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

int ReadsPostedAfterClose(const Journal& journal, const std::string& name, std::string* first) {
    const auto close = journal.Of(name, "Close");
    if (close.empty()) return -1;
    const long long closing = close.front().Number("t");
    int late = 0;
    for (const auto& read : journal.Of(name, "Read")) {
        if (read.Number("payloadLength") == 0) continue;
        if (std::stoll(Unhex(read.Get("data"))) <= closing) continue;
        if (late++ == 0 && first) *first = read.raw.substr(0, 160);
    }
    return late;
}

std::string Unhex(const std::string& hex) {
    std::string out;
    // An unpaired last digit is dropped: "abc" gives the single byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace zt
