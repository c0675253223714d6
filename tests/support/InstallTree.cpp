// A throwaway install of Zovtar for one test: a temporary directory with a copy of the binary.
#include "support/InstallTree.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace zt {
namespace {

// Mode 0755, for folders and files alike: the owner may write, everyone may read and run or enter.
const fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;

// One error code runs through all the steps, so the first that fails skips the rest and is
// reported once. Only a folder created here gets its mode set; one that exists keeps its own.
void CopyFile(const std::string& from, const std::string& to, fs::perms mode) {
    std::error_code error;
    const fs::path folder = fs::path(to).parent_path();
    if (!fs::exists(folder)) {
        fs::create_directories(folder, error);
        if (!error) fs::permissions(folder, kExecutable, error);
    }
    if (!error) fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    // Set explicitly, so that the result depends neither on the source file's mode nor on the
    // umask.
    if (!error) fs::permissions(to, mode, error);
    if (error) ADD_FAILURE() << "copy " << from << " to " << to << ": " << error.message();
}

}  // namespace

// An empty value counts as missing. ADD_FAILURE does not end the test, so callers must check for
// "" before building a path from it.
std::string RequiredEnv(const char* name) {
    const char* value = getenv(name);
    if (!value || !*value) {
        ADD_FAILURE() << name << " is not set (CTest sets it for every test)";
        return std::string();
    }
    return value;
}

InstallTree::InstallTree() {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/zovtar-XXXXXX";
    if (!mkdtemp(pattern)) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return;
    }
    m_dir = pattern;
    // mkdtemp makes the directory 0700; an installed tree is world-readable.
    std::error_code ignored;
    fs::permissions(m_dir, kExecutable, ignored);
    const std::string binary = RequiredEnv("ZOVTAR_BINARY");
    if (!binary.empty()) CopyFile(binary, Exe(), kExecutable);
}

InstallTree::~InstallTree() {
    // Empty when mkdtemp failed: there is nothing to remove.
    if (!m_dir.empty()) {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
}

void InstallTree::AddPlugin(const std::string& name) const {
    const std::string dir = RequiredEnv("ZOVTAR_PLUGIN_DIR");
    if (!dir.empty()) CopyFile(dir + "/" + name, Path("plugins/" + name), kExecutable);
}

void InstallTree::AddShipped(const std::string& name) const {
    const std::string dir = RequiredEnv("ZOVTAR_PLUGIN_DIR");
    // The ".." is left for the kernel to resolve: under isolation the variable may read
    // /proc/PID/fd/N, whose parent by text is not the build's folder.
    if (!dir.empty()) CopyFile(dir + "/../plugins/" + name, Path("plugins/" + name), kExecutable);
}

void InstallTree::MakePluginDir() const {
    std::error_code error;
    // An existing directory is no error here, so this may follow AddPlugin.
    fs::create_directories(Path("plugins"), error);
    if (!error) fs::permissions(Path("plugins"), kExecutable, error);
    if (error) ADD_FAILURE() << "mkdir " << Path("plugins") << ": " << error.message();
}

// For "a/b" the copy is a/b/Zovtar in the tree. The path is returned even when copying failed.
std::string InstallTree::CopyExeInto(const std::string& relative) const {
    const std::string target = Path(relative + "/Zovtar");
    CopyFile(Exe(), target, kExecutable);
    return target;
}

}  // namespace zt
