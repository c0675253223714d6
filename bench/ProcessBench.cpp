// What the daemon costs as a process: resident memory and CPU when idle, and
// the time from its start to the first event delivered to every plugin,
// beside a bare wxWidgets console program and a plain dlopen of the plugins.
//
// Runs the real built Zovtar in foreground mode (-d, standard input a pipe
// held open) from install trees in a scratch directory. As root each process
// gets a mount namespace of its own (fresh /tmp and /run), so several run at
// once and none meets another instance's lock.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ChildProcess.h"
#include "plugin/zovtar_plugin.h"

namespace fs = std::filesystem;

namespace {

// Settings of one run. The paths default to what the build defines, and main overrides them from
// the command line. Setting runs or startupRuns to 0 leaves out that half of the measurement;
// counts has no switch.
struct Options {
    std::string zovtar = ZOVTAR_BENCH_DAEMON;
    std::string testPlugin = ZOVTAR_BENCH_TEST_PLUGIN;
    std::string startupPlugin = ZOVTAR_BENCH_STARTUP_PLUGIN;
    std::string wxIdle = ZOVTAR_BENCH_WX_IDLE;
    int runs = 3;          // Memory and idle CPU rounds.
    int idleSeconds = 10;  // Idle CPU window.
    int startupRuns = 5;   // Start-up and dlopen repetitions per plugin count.
    std::vector<int> counts = {1, 50, 200};
};

// Bounds two separate waits: for the ready line on standard output, and then for the marker file
// of a start-up run.
const int kReadyMs = 60000;
const int kStopMs = 30000;
const double kTargetMiB = 8.0;

// Ends the whole benchmark with status 1, while a usage error ends with 2. Being noreturn, it lets
// callers go on as if the checked step had succeeded.
[[noreturn]] void Fail(const std::string& text) {
    fprintf(stderr, "process_bench: %s\n", text.c_str());
    exit(1);
}

// Takes a copy because it sorts. An even count averages the two middle values: 4, 1, 3, 2 gives
// 2.5. An empty input gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// "median (min–max)" of `v`, with `decimals` digits after the point.
std::string Summary(const std::vector<double>& v, int decimals) {
    if (v.empty()) return "-";
    char text[128];
    auto [low, high] = std::minmax_element(v.begin(), v.end());
    char m[32], a[32], b[32];
    snprintf(m, sizeof m, "%.*f", decimals, Median(v));
    snprintf(a, sizeof a, "%.*f", decimals, *low);
    snprintf(b, sizeof b, "%.*f", decimals, *high);
    // A single sample is printed without a range. For 1, 4, 2 with one decimal the longer form
    // gives "2.0 (1.0–4.0)".
    if (v.size() == 1)
        snprintf(text, sizeof text, "%s", m);
    else
        snprintf(text, sizeof text, "%s (%s–%s)", m, a, b);
    return text;
}

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Runs the command through the shell and returns its standard output without trailing newlines and
// spaces, so that it fits inside a printed line. The result is empty if the pipe could not be
// opened.
std::string Command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[512];
    while (fgets(chunk, sizeof chunk, pipe)) out += chunk;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// "<prefix><number>.so", built step by step (g++ 12 warns about the
// concatenation of a literal with a temporary string).
std::string PluginFile(const std::string& prefix, int number) {
    std::string name = prefix;
    name += std::to_string(number);
    name += ".so";
    return name;
}

// Overwrites an existing target, and ends the benchmark on failure, since a tree with a missing
// copy would measure something else.
void Copy(const std::string& from, const fs::path& to) {
    std::error_code failed;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, failed);
    if (failed) Fail("cannot copy " + from + " to " + to.string() + ": " + failed.message());
}

// An install tree: a copy of the daemon, and `plugins` copies of `plugin`
// named <prefix>1.so .. (no plugins/ directory at all for 0).
fs::path MakeTree(const fs::path& scratch, const std::string& name, const Options& options,
                  const std::string& plugin, const std::string& prefix, int plugins) {
    fs::path tree = scratch / name;
    fs::create_directories(tree);
    Copy(options.zovtar, tree / "Zovtar");
    // Replaces whatever mode the copy received with 0755, so the daemon can be executed.
    fs::permissions(tree / "Zovtar", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    if (plugins > 0) fs::create_directories(tree / "plugins");
    // Numbering starts at 1; RunDlopen rebuilds the same names from the same prefix and range.
    for (int n = 1; n <= plugins; ++n) Copy(plugin, tree / "plugins" / PluginFile(prefix, n));
    return tree;
}

// `dir` is both the working directory and the place of stderr.log, so it must exist before the
// call. On return the child has printed its ready line, which is stored in `line`.
void StartOrFail(ChildProcess& child, const std::vector<std::string>& argv, const fs::path& dir,
                 const std::string& ready, std::string* line) {
    std::string error;
    if (!child.Start(argv, dir.string(), (dir / "stderr.log").string(), &error)) Fail(error);
    if (!child.WaitForLine(ready, kReadyMs, line))
        Fail(argv[0] + " never said \"" + ready + "\" (see " + (dir / "stderr.log").string() + ")");
}

// Idle daemon without plugins, with four scripted test plugins, and the bare
// wxWidgets program, all three at once in each round.
void MeasureIdle(const fs::path& scratch, const Options& options) {
    // One row of the table: how to start a process, and its samples, one per round in each vector.
    // Summary later reduces each vector to a median and range.
    struct Subject {
        std::string title;
        fs::path dir;
        std::vector<std::string> argv;
        std::string ready;
        std::vector<double> rss, anon, file, hwm, threads, ticks, cpuMs, wakeups;
    };
    // With 0 plugins the plugin path and prefix are never used, so they can be empty.
    fs::path bare = MakeTree(scratch, "idle-bare", options, "", "", 0);
    fs::path four = MakeTree(scratch, "idle-four", options, options.testPlugin, "P", 4);
    fs::path wx = scratch / "idle-wx";
    fs::create_directories(wx);
    std::vector<Subject> subjects(3);
    subjects[0].title = "daemon, no plugins";
    subjects[0].dir = bare;
    subjects[0].argv = {(bare / "Zovtar").string(), "-d"};
    subjects[0].ready = "press any key";
    subjects[1].title = "daemon, 4 test plugins";
    subjects[1].dir = four;
    subjects[1].argv = {(four / "Zovtar").string(), "-d"};
    subjects[1].ready = "press any key";
    subjects[2].title = "bare wxAppConsole";
    subjects[2].dir = wx;
    subjects[2].argv = {options.wxIdle};
    subjects[2].ready = "ready";
    const long tick = sysconf(_SC_CLK_TCK);
    for (int round = 0; round < options.runs; ++round) {
        // Held by pointer because a ChildProcess can be neither copied nor moved, which a growing
        // vector would need. Index i here belongs to subjects[i], and leaving the round's scope
        // destroys the children.
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (Subject& s : subjects) {
            children.push_back(std::make_unique<ChildProcess>());
            std::string line;
            StartOrFail(*children.back(), s.argv, s.dir, s.ready, &line);
        }
        sleep(2);  // Past the start: the scheduler's first ticks, the settings file.
        // CPU counters run from the start of a process, so each child's reading is kept and
        // subtracted after the window; start-up work thus stays out of the idle figures.
        std::vector<ProcessCpu> before(subjects.size());
        for (size_t i = 0; i < subjects.size(); ++i) {
            // Memory is sampled once per round, before the idle window. The values come in KiB and
            // are divided by 1024 to give MiB.
            ProcessMemory memory;
            if (!children[i]->Memory(&memory))
                Fail("cannot read the status of " + subjects[i].title);
            Subject& s = subjects[i];
            s.rss.push_back(memory.rss / 1024.0);
            s.anon.push_back(memory.anon / 1024.0);
            s.file.push_back(memory.file / 1024.0);
            s.hwm.push_back(memory.hwm / 1024.0);
            s.threads.push_back(memory.threads);
            children[i]->Cpu(&before[i]);
        }
        sleep(static_cast<unsigned>(options.idleSeconds));
        for (size_t i = 0; i < subjects.size(); ++i) {
            ProcessCpu after;
            children[i]->Cpu(&after);
            Subject& s = subjects[i];
            // Clock ticks become milliseconds: at 100 ticks per second, a difference of 3 is 30
            // ms. That granularity is coarse for an idle process, which is why the nanosecond
            // figure of schedstat stands beside it.
            s.ticks.push_back(static_cast<double>(after.ticks - before[i].ticks) * 1000.0 / tick);
            s.cpuMs.push_back(static_cast<double>(after.runNs - before[i].runNs) / 1e6);
            // The difference over the whole window divided by its length: 50 more timeslices in 10
            // seconds give 5.0 per second.
            s.wakeups.push_back(static_cast<double>(after.timeslices - before[i].timeslices) /
                                options.idleSeconds);
        }
        // All children of a round are stopped before the next round starts its own. A bad exit
        // status is only reported; the samples already taken stay in the table.
        for (size_t i = 0; i < subjects.size(); ++i) {
            int status = children[i]->Stop(kStopMs);
            if (status != 0)
                fprintf(stderr, "process_bench: %s ended with status %d\n",
                        subjects[i].title.c_str(), status);
        }
    }
    printf("#### Idle process: resident memory (MiB) and CPU over %d s, %d rounds\n\n",
           options.idleSeconds, options.runs);
    printf(
        "| process | VmRSS | RssAnon | RssFile | VmHWM | threads | utime+stime (ms, %ld ms ticks) "
        "| "
        "on-CPU (ms, schedstat) | thread runs per s |\n",
        1000 / tick);
    printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const Subject& s : subjects)
        printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", s.title.c_str(),
               Summary(s.rss, 2).c_str(), Summary(s.anon, 2).c_str(), Summary(s.file, 2).c_str(),
               Summary(s.hwm, 2).c_str(), Summary(s.threads, 0).c_str(),
               Summary(s.ticks, 0).c_str(), Summary(s.cpuMs, 2).c_str(),
               Summary(s.wakeups, 1).c_str());
    // The target is judged on subjects[0], the daemon without plugins, by the median of its
    // rounds, so one high round does not decide the verdict.
    const double idle = Median(subjects[0].rss);
    printf("\nTarget for the idle daemon: %.0f MiB or less. Without plugins: %.2f MiB, %s.\n\n",
           kTargetMiB, idle, idle <= kTargetMiB ? "met" : "not met");
}

// One start of the daemon with the `count` copies of the start-up plugin in
// `tree`: times from just before exec, in ms.
struct StartupRun {
    // firstLoad and firstWrite are the earliest over the copies, lastWrite is the latest, and
    // posterOpen comes from copy number 1 alone.
    double firstLoad = 0, posterOpen = 0, firstWrite = 0, lastWrite = 0;
};

// Starts the daemon, waits for the marker file, stops it and reduces the per-copy rows of
// startup-times to one StartupRun. False means a copy has no row or no event; `run` is then left
// untouched. Failing to start or to show the marker in time ends the benchmark.
bool RunStartup(const fs::path& tree, int count, StartupRun* run) {
    // A tree is used again in each round. A marker left from the previous run would end the wait
    // below at once, and old times could be read as new ones.
    fs::remove(tree / "startup-done");
    fs::remove(tree / "startup-times");
    ChildProcess child;
    std::string line;
    StartOrFail(child, {(tree / "Zovtar").string(), "-d"}, tree, "press any key", &line);
    // Widened before multiplying: 60000 ms is 60,000,000,000 ns, too large for a 32-bit int.
    const int64_t deadline = MonotonicNs() + int64_t{kReadyMs} * 1000000;
    struct stat st;
    // Polls about once per millisecond. The delay does not enter the results, because the times
    // are read from the file and not taken here.
    while (stat((tree / "startup-done").c_str(), &st) != 0) {
        if (MonotonicNs() > deadline) Fail("no event reached the plugins in " + tree.string());
        usleep(1000);
    }
    // Stop waits for the process to end, so the times file is read only after the daemon can no
    // longer write to it.
    if (child.Stop(kStopMs) != 0)
        fprintf(stderr, "process_bench: %s stopped badly\n", tree.c_str());
    std::ifstream times(tree / "startup-times");
    int seen = 0;
    // The minima start at the largest value and the maximum at 0, so the first row replaces them.
    int64_t firstLoad = INT64_MAX, firstWrite = INT64_MAX, lastWrite = 0, posterOpen = 0;
    unsigned number;
    long long load, open, write;
    // Each row holds a copy's number and its load, open and write times in nanoseconds. Reading
    // stops at the end or at the first row that does not parse; the count check below then catches
    // missing rows.
    while (times >> number >> load >> open >> write) {
        ++seen;
        firstLoad = std::min<int64_t>(firstLoad, load);
        if (number == 1) posterOpen = open;
        if (write == 0) return false;  // The event missed this copy.
        firstWrite = std::min<int64_t>(firstWrite, write);
        lastWrite = std::max<int64_t>(lastWrite, write);
    }
    if (seen != count) return false;
    // StartNs is a CLOCK_MONOTONIC reading, so the rows have to be on that clock for the
    // differences to mean anything. A load at 5,012,000,000 ns after a start at 5,000,000,000 ns
    // gives 12 ms.
    const double start = static_cast<double>(child.StartNs());
    run->firstLoad = (firstLoad - start) / 1e6;
    run->posterOpen = (posterOpen - start) / 1e6;
    run->firstWrite = (firstWrite - start) / 1e6;
    run->lastWrite = (lastWrite - start) / 1e6;
    return true;
}

// dlopen (RTLD_NOW | RTLD_LOCAL, as the core loads) and dlsym of the eight
// entry points for each copy, in a fresh process: ms.
double RunDlopen(const fs::path& tree, int count) {
    // Carries the measured time from the forked process back to this one. The fork keeps the
    // loaded copies out of the benchmark process, so each call begins without them mapped.
    int report[2];
    if (pipe(report) != 0) Fail("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        // The paths are built before the clock is read, so that string work is not counted as
        // loading.
        std::vector<std::string> paths;
        for (int n = 1; n <= count; ++n)
            paths.push_back((tree / "plugins" / PluginFile("S", n)).string());
        int64_t start = MonotonicNs();
        for (const std::string& path : paths) {
            void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!library) _exit(1);
            for (int entry = 0; entry < ZOVTAR_ENTRY_INDEX_COUNT; ++entry)
                if (!dlsym(library, zovtar_entry_name(entry))) _exit(1);
        }
        int64_t took = MonotonicNs() - start;
        // _exit skips the exit handlers and the flushing of stdio; with exit, table text still
        // buffered from the parent could be printed twice.
        _exit(write(report[1], &took, sizeof took) == sizeof took ? 0 : 1);
    }
    // The parent's write end must be closed before reading. Otherwise a child that ends without
    // reporting would leave the read waiting for ever instead of returning 0.
    close(report[1]);
    int64_t took = -1;
    ssize_t got = read(report[0], &took, sizeof took);
    close(report[0]);
    int status = 0;
    // Reaps the child so that no zombie remains. Success is judged by a full report having
    // arrived, not by this status.
    waitpid(pid, &status, 0);
    if (got != sizeof took || took < 0)
        Fail("dlopen of the copies in " + tree.string() + " failed");
    return static_cast<double>(took) / 1e6;
}

// Start-up time of the bare wxWidgets program: from exec to OnRun, ms.
double RunWxStart(const fs::path& dir, const Options& options) {
    ChildProcess child;
    std::string line;
    StartOrFail(child, {options.wxIdle}, dir, "ready", &line);
    // The line has the form "ready <ns>", with the time taken inside OnRun on the same clock as
    // StartNs. The number is parsed after the prefix, so the delay until this process reads the
    // line does not count.
    double ready = atof(line.c_str() + strlen("ready "));
    child.Stop(kStopMs);
    return (ready - static_cast<double>(child.StartNs())) / 1e6;
}

void MeasureStartup(const fs::path& scratch, const Options& options) {
    // The trees are built once per count, before any round, so copying is not part of any measured
    // time.
    std::map<int, fs::path> trees;
    for (int count : options.counts)
        trees[count] = MakeTree(scratch, "startup-" + std::to_string(count), options,
                                options.startupPlugin, "S", count);
    fs::path wx = scratch / "startup-wx";
    fs::create_directories(wx);
    std::map<int, std::vector<StartupRun>> runs;
    std::map<int, std::vector<double>> dlopens;
    std::vector<double> wxStarts;
    // Round after round, every count in each, so that load on the machine
    // falls on all of them alike.
    for (int round = 0; round < options.startupRuns; ++round) {
        wxStarts.push_back(RunWxStart(wx, options));
        for (int count : options.counts) {
            StartupRun run;
            // One incomplete run ends the benchmark; leaving it out would make the remaining
            // figures look better than the daemon was.
            if (!RunStartup(trees[count], count, &run))
                Fail("the first event did not reach all " + std::to_string(count) + " plugins");
            runs[count].push_back(run);
            dlopens[count].push_back(RunDlopen(trees[count], count));
        }
    }
    printf(
        "#### Start-up: from exec to the first event delivered to every plugin (ms), %d runs\n\n",
        options.startupRuns);
    printf(
        "| plugins | first plugin's Load | Open of the poster (all loaded) | event at the first "
        "plugin | "
        "event at the last plugin | dlopen+dlsym of the copies alone |\n");
    printf("|---|---|---|---|---|---|\n");
    for (int count : options.counts) {
        // Turns the list of runs into one vector per column, as Summary takes the samples of a
        // single quantity.
        std::vector<double> load, open, first, last;
        for (const StartupRun& run : runs[count]) {
            load.push_back(run.firstLoad);
            open.push_back(run.posterOpen);
            first.push_back(run.firstWrite);
            last.push_back(run.lastWrite);
        }
        printf("| %d | %s | %s | %s | %s | %s |\n", count, Summary(load, 1).c_str(),
               Summary(open, 1).c_str(), Summary(first, 1).c_str(), Summary(last, 1).c_str(),
               Summary(dlopens[count], 2).c_str());
    }
    printf("\nBare wxAppConsole, from exec to OnRun: %s ms.\n\n", Summary(wxStarts, 1).c_str());
}

// Called before and after the measurements, so a change in load average during the run shows in
// the output.
void PrintMachine(const char* when) {
    printf("%s: nproc %s, %s, load average %s\n", when, Command("nproc").c_str(),
           Command("lscpu | sed -n 's/^Model name: *//p'").c_str(),
           ReadFirstLine("/proc/loadavg").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Returns the text after "name=", or null if the argument is something else. For
        // "--runs=5" the length is 6, the character at 6 is '=', and "5" is returned; "--runs"
        // alone gives null. The size test comes before the index. The pointer leads into argv, so
        // it outlives the loop.
        auto value = [&](const char* name) -> const char* {
            size_t length = strlen(name);
            if (arg.compare(0, length, name) != 0 || arg.size() <= length || arg[length] != '=')
                return nullptr;
            return argv[i] + length + 1;
        };
        // Arguments apply in order and the last one wins: "--only-startup --runs=2" measures idle
        // after all, because the switch merely sets runs to 0.
        if (const char* v = value("--zovtar"))
            options.zovtar = v;
        else if (const char* v = value("--test-plugin"))
            options.testPlugin = v;
        else if (const char* v = value("--startup-plugin"))
            options.startupPlugin = v;
        else if (const char* v = value("--wx-idle"))
            options.wxIdle = v;
        else if (const char* v = value("--runs"))
            options.runs = atoi(v);
        else if (const char* v = value("--idle-seconds"))
            options.idleSeconds = atoi(v);
        else if (const char* v = value("--startup-runs"))
            options.startupRuns = atoi(v);
        else if (arg == "--only-startup")
            options.runs = 0;
        else if (arg == "--only-idle")
            options.startupRuns = 0;
        else {
            fprintf(stderr,
                    "usage: process_bench [--runs=N] [--idle-seconds=S] [--startup-runs=N] "
                    "[--only-idle|--only-startup] [--zovtar=PATH] [--test-plugin=PATH] "
                    "[--startup-plugin=PATH] [--wx-idle=PATH]\n");
            return 2;
        }
    }
    // Missing isolation is a warning and not an error, since the measurement can still work when
    // no other instance is running.
    if (!ChildProcess::CanIsolate())
        fprintf(stderr,
                "process_bench: no private mount namespace (needs root): the processes "
                "share /tmp and /run, and a running instance refuses the daemon\n");
    // Not under /tmp: the children mount a fresh one over it.
    std::string pattern = "/var/tmp/zovtar-process-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // `pattern` holds the real path only afterwards.
    if (!mkdtemp(pattern.data())) Fail("cannot make a scratch directory under /var/tmp");
    const fs::path scratch = pattern;
    PrintMachine("Before");
    printf("\n");
    if (options.runs > 0) MeasureIdle(scratch, options);
    if (options.startupRuns > 0) MeasureStartup(scratch, options);
    PrintMachine("After");
    // The error_code form keeps a failed clean-up from throwing after the results are printed.
    // Fail exits before this point, so the scratch directory and the stderr.log its message may
    // name are still there to read.
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
