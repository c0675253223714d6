// zovtar-check: loads plugin libraries as the core does and reports what would go wrong.
#include <dirent.h>
#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "Version.h"
#include "core/PluginTrust.h"
#include "tools/check/Exports.h"
#include "tools/check/Probe.h"
#include "tools/check/Report.h"
#include "tools/check/Sandbox.h"

namespace {

// Loads the plugins named on the command line, judges each one and turns the worst finding into
// the exit status. Parse either ends the run with a status or lets main go on. With --dir, main
// first probes the folder and keeps the plugins that would be accepted, because Judge takes that
// list along with each probe; the folder pass must therefore finish before the first report. Text
// reports go out one by one, while JSON reports are collected into one array.
constexpr int kExitClean = 0;
constexpr int kExitErrors = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: zovtar-check [OPTION]... PLUGIN.so...\n"
    "Load each plugin library as the Zovtar core does, each in a process of its own,\n"
    "call its Load and report its descriptor, its entry points and what the core\n"
    "would refuse or never call.\n"
    "\n"
    "  --dir FOLDER     also check the plugins of FOLDER and report ids shared with them\n"
    "  --json           print the reports as one JSON array\n"
    "  --timeout SECS   time allowed for opening a library and its Load (default 10)\n"
    "  --help           print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Exit status: 0 when no plugin has an error, 1 when one has, 2 on a usage error.\n";

// The default limit is the 10 seconds that the usage text promises, kept in milliseconds. An empty
// folder means that no folder is checked.
struct Options {
    std::vector<std::string> plugins;
    std::string folder;
    bool json = false;
    long long limitMillis = 10000;
};

int UsageError(const std::string& message) {
    std::cerr << "zovtar-check: " << message << "\n"
              << "Try 'zovtar-check --help'.\n";
    return kExitUsage;
}

// Parses the command line (getopt_long: "--dir FOLDER", "--dir=FOLDER" and
// unambiguous abbreviations alike; "--" ends the options); returns -1 to go
// on, or the exit status.
int Parse(int argc, char** argv, Options& options) {
    enum { kDir = 256, kJson, kTimeout, kHelp, kVersion };
    static const struct option kLong[] = {
        {"dir", required_argument, nullptr, kDir},         {"json", no_argument, nullptr, kJson},
        {"timeout", required_argument, nullptr, kTimeout}, {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},       {nullptr, 0, nullptr, 0}};
    // Errors are told below in the checker's own words.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", kLong, nullptr)) != -1;) {
        switch (c) {
            case kHelp:
                std::cout << kUsage;
                return kExitClean;
            case kVersion:
                std::cout << "zovtar-check " << ZOVTAR_VERSION << "\n";
                return kExitClean;
            case kJson:
                options.json = true;
                break;
            case kDir:
                options.folder = optarg;
                break;
            case kTimeout: {
                const std::string value = optarg;
                char* end = nullptr;
                const double seconds = strtod(value.c_str(), &end);
                if (value.empty() || *end != '\0' || !(seconds > 0) || seconds > 86400)
                    return UsageError("--timeout takes a number of seconds, not '" + value + "'");
                // The limit is kept in whole milliseconds: less than one would be none at all.
                if (seconds < 0.001)
                    return UsageError("--timeout " + value +
                                      " is less than the least limit, 0.001 s");
                options.limitMillis = static_cast<long long>(seconds * 1000.0 + 0.5);
                break;
            }
            case ':':
                return UsageError(std::string(argv[optind - 1]) + " needs a value");
            default:
                return UsageError("unknown option '" + std::string(argv[optind - 1]) + "'");
        }
    }
    // The files, which may stand between the options (they are moved here);
    // one whose name begins with '-' is given after "--".
    for (int i = optind; i < argc; ++i) options.plugins.emplace_back(argv[i]);
    if (options.plugins.empty()) return UsageError("no plugin library given");
    return -1;
}

// The names the core would list in `folder`: "*.so", files only, no hidden
// names, sorted here so that reports come out the same each run. Those the
// core would refuse for the file itself are left out: their ids never count.
// False with `why` when the core would refuse the whole folder (`refused`)
// or it cannot be read.
bool ListFolder(const std::string& folder, std::vector<std::string>& paths, std::string& why,
                bool& refused) {
    const zv::Resolved checked = zv::OpenTrustedFolder(folder, geteuid());
    refused = checked.fd < 0 && checked.error == 0;
    if (checked.fd < 0) {
        why = checked.error ? strerror(checked.error)
                            : "the core refuses it (\"plugin folder " + folder +
                                  " refused: " + checked.problem + "\")";
        return false;
    }
    DIR* dir = fdopendir(checked.fd);
    if (!dir) {
        why = strerror(errno);
        close(checked.fd);
        return false;
    }
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name[0] == '.' || name.size() < 4 || name.compare(name.size() - 3, 3, ".so") != 0)
            continue;
        const zv::Resolved file = zv::OpenTrustedEntry(dirfd(dir), folder, name, geteuid());
        if (file.fd < 0) continue;
        close(file.fd);
        paths.push_back(folder + "/" + name);
    }
    closedir(dir);
    std::sort(paths.begin(), paths.end());
    return true;
}

// Gives "a.so" for "plugins/a.so", and the path itself when it has no slash.
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    zc::PrepareChecker();
    Options options;
    const int parsed = Parse(argc, argv, options);
    if (parsed >= 0) return parsed;

    // The plugins of the folder, each checked the same way; those the core
    // would keep give the ids a new plugin must not share.
    std::vector<zc::FolderPlugin> folder;
    if (!options.folder.empty()) {
        std::vector<std::string> paths;
        std::string why;
        bool refused = false;
        if (!ListFolder(options.folder, paths, why, refused)) {
            std::cerr << "zovtar-check: " << (refused ? "error: " : "cannot check ")
                      << "the folder " << options.folder << ": " << why << "\n";
            return refused ? kExitErrors : kExitUsage;
        }
        for (const std::string& path : paths) {
            const zc::ProbeResult probe = zc::Probe(path, options.limitMillis);
            struct stat st;
            if (!zc::Accepted(probe) || stat(path.c_str(), &st) != 0) continue;
            // A plugin of the same file name is the one a checked plugin replaces.
            const bool replaced =
                std::any_of(options.plugins.begin(), options.plugins.end(),
                            [&](const std::string& p) { return BaseName(p) == BaseName(path); });
            if (!replaced) folder.push_back({path, probe.descriptor.id, st.st_dev, st.st_ino});
        }
    }

    std::vector<zc::Report> reports;
    for (const std::string& path : options.plugins) {
        const zc::ProbeResult probe = zc::Probe(path, options.limitMillis);
        reports.push_back(zc::Judge(probe, zc::ExportedNames(path), folder, options.limitMillis));
        if (!options.json) {
            zc::PrintText(std::cout, reports.back());
            std::cout.flush();
        }
    }
    if (options.json) zc::PrintJson(std::cout, reports);
    const bool errors = std::any_of(reports.begin(), reports.end(), [](const zc::Report& r) {
        return r.Count(zc::Level::kError) > 0;
    });
    return errors ? kExitErrors : kExitClean;
}
