// A throwaway install of Zovtar for one test: a temporary directory with a copy of the binary.
//
//     zt::InstallTree tree;                  // /tmp/zovtar-XXXXXX/Zovtar
//     tree.AddPlugin("scripted.so");         // copied from $ZOVTAR_PLUGIN_DIR
//     zt::Process run = zt::StartForeground(tree);
//
// The binary is copied, not linked: the path it was started by decides its
// working directory and its plugin directory.
#pragma once

#include <string>

namespace zt {

class InstallTree {
public:
    // Creates the directory and copies $ZOVTAR_BINARY into it as "Zovtar".
    // Fails the test when either is not possible.
    InstallTree();
    ~InstallTree();  // Removes the directory with everything in it.
    InstallTree(const InstallTree&) = delete;
    InstallTree& operator=(const InstallTree&) = delete;

    const std::string& Dir() const { return m_dir; }
    std::string Exe() const { return m_dir + "/Zovtar"; }
    std::string Path(const std::string& relative) const { return m_dir + "/" + relative; }

    // Copies a plugin built by the project (a file in $ZOVTAR_PLUGIN_DIR)
    // into plugins/, creating the directory.
    void AddPlugin(const std::string& name) const;
    // Copies a plugin the daemon ships with (the examples, the monitor: the
    // build's plugins/ beside the test plugins' folder) into plugins/.
    void AddShipped(const std::string& name) const;
    // Creates plugins/ (empty).
    void MakePluginDir() const;
    // Puts another copy of the binary into the directory `relative` (created)
    // and returns its absolute path.
    std::string CopyExeInto(const std::string& relative) const;

private:
    std::string m_dir;
};

// The value of an environment variable that CTest sets; fails the test and
// returns "" when it is missing.
std::string RequiredEnv(const char* name);

}  // namespace zt
