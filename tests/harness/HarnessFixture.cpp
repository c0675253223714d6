// Fixtures of the harness's tests: the plugin folder, its journal, the harness.
#include "harness/HarnessFixture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace zt {

namespace fs = std::filesystem;

PluginTree::PluginTree() {
    char pattern[] = "/tmp/zovtar-harness-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) {
        ADD_FAILURE() << "cannot make a folder under /tmp";
        return;
    }
    m_dir = dir;
    for (const char* sub : {"plugins", "scripts", "flags"}) fs::create_directory(m_dir + "/" + sub);
}

PluginTree::~PluginTree() {
    std::error_code ignored;
    if (!m_dir.empty()) fs::remove_all(m_dir, ignored);
}

std::string PluginTree::AddPlugin(const std::string& file, const std::string& name) const {
    const std::string copy = m_dir + "/plugins/" + name + ".so";
    std::error_code error;
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing, error);
    if (error) ADD_FAILURE() << "cannot copy the plugin " << file << ": " << error.message();
    return copy;
}

std::string PluginTree::AddScripted(const std::string& name, const std::string& script,
                                    const std::string& variant) const {
    std::ofstream(m_dir + "/scripts/" + name + ".conf") << script;
    return AddPlugin(std::string(ZT_TEST_PLUGIN_DIR) + "/" + variant, name);
}

void PluginTree::SetFlag(const std::string& flag) const {
    std::ofstream(m_dir + "/flags/" + flag).flush();
}

std::vector<std::string> PluginTree::Journal(const std::string& kind) const {
    std::vector<std::string> lines;
    std::ifstream journal(m_dir + "/journal");
    std::string line;
    while (std::getline(journal, line)) {
        const size_t space = line.find(' ');
        if (space != std::string::npos && line.compare(space + 1, kind.size() + 1, kind + " ") == 0)
            lines.push_back(line);
    }
    return lines;
}

bool PluginTree::WaitForJournal(const std::string& kind, const std::string& text) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        for (const std::string& line : Journal(kind))
            if (line.find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Field(const std::string& line, const std::string& key) {
    const std::string needle = " " + key + "=";
    const size_t at = line.find(needle);
    if (at == std::string::npos) return "";
    const size_t begin = at + needle.size();
    return line.substr(begin, line.find(' ', begin) - begin);
}

Harness::Harness() : m_h(zh_create()) {
    if (!m_h) ADD_FAILURE() << "zh_create made no harness: another one is alive in this process";
}

Harness::~Harness() { Destroy(); }

void Harness::Destroy() {
    if (m_h) zh_destroy(m_h);
    m_h = nullptr;
}

std::vector<ZhPost> Posts(ZovtarHarness* h) {
    std::vector<ZhPost> posts;
    for (size_t i = 0; const ZhPost* post = zh_post_at(h, i); ++i) posts.push_back(*post);
    return posts;
}

std::vector<ZhPost> NonReleases(ZovtarHarness* h) {
    std::vector<ZhPost> posts;
    for (const ZhPost& post : Posts(h))
        if (post.event.categories != EVENT_RELEASE) posts.push_back(post);
    return posts;
}

std::string Findings(ZovtarHarness* h) {
    std::string text;
    for (size_t i = 0; i < zh_finding_count(h); ++i) {
        if (kUnderEmulator && zh_finding_kind(h, i) == ZH_FINDING_THREAD) continue;
        text += zh_finding_text(h, i);
        text += "\n";
    }
    return text;
}

std::string Text(const ZhPost& post) {
    const char* bytes = static_cast<const char*>(post.event.payload);
    return bytes ? std::string(bytes, post.event.payloadLength) : std::string();
}

std::string LogLines(ZovtarHarness* h) {
    std::string lines;
    for (size_t i = 0; i < zh_log_count(h); ++i) lines += std::string(zh_log_text(h, i)) + "\n";
    return lines;
}

}  // namespace zt
