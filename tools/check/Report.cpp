// What the checker finds in one plugin, and the report it prints of it.
#include "tools/check/Report.h"

#include <unistd.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/PluginTrust.h"
#include "tools/monitor/text_escape.h"

namespace zc {

namespace {

// Turns what the probe saw of one plugin into findings and prints them as text or JSON. Judge
// copies the probe into a Report, lets the stage the child reached choose which judgements run,
// adds hints from the exported names and sorts the result by level. The judging functions share no
// state but that Report: they read its probe and append to its findings. The printers read a
// finished Report without changing it, and show Load's result and descriptor once the stage is
// kReturned and the child ended through the checker's own code.
std::string HexId(uint32_t id) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(id));
    return text;
}

// "a/b.so" gives "b.so"; a path without a slash comes back whole.
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Signal 11 on Linux reads "signal 11 (SIGSEGV, Segmentation fault)". sigabbrev_np returns null
// for a number it does not know, and the text is then just "signal N": both brackets and the
// description hang on the abbreviation.
std::string SignalText(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    const char* description = strsignal(sig);
    std::string text = "signal " + std::to_string(sig);
    if (abbrev) text += std::string(" (SIG") + abbrev + (description ? ", " : "");
    if (abbrev && description) text += description;
    if (abbrev) text += ")";
    return text;
}

// How the child ended, as the end of a sentence about who ended it.
std::string Ending(const ProbeResult& probe, long long limitMillis) {
    // Probe sets one of these fields according to how the child ended and leaves the others at
    // their defaults. The exit status comes last because it is what remains when no other field is
    // set.
    if (probe.timedOut) {
        char limit[32];
        // Three significant digits of seconds: a limit of 1500 ms prints as "1.5", 10000 ms as
        // "10".
        snprintf(limit, sizeof limit, "%.3g", static_cast<double>(limitMillis) / 1000.0);
        return std::string("did not finish within ") + limit + " s and was stopped";
    }
    if (probe.signal) return "ended the process by " + SignalText(probe.signal);
    if (probe.stopSignal) return "stopped the process by " + SignalText(probe.stopSignal);
    if (probe.lost) return "ended the process that kept the check from outside";
    return "exited the process with status " + std::to_string(probe.exitCode);
}

// Any end but the checker's own after its report is the library's doing.
bool EndedBadly(const ProbeResult& probe) { return !probe.reported; }

// The name of an entry point written as a C++ function: "_Z4LoadPKvPv", or
// inside a namespace "_ZN2ns4LoadEPKvPv".
bool IsMangled(const std::string& name, const std::string& entry) {
    // For the entry Load the word is "4Load", the length-prefixed form that C++ mangling uses. It
    // follows "_Z" directly for a global function; within a namespace the closing "E" must come
    // after it, so "4LoadE" is searched for anywhere. "_Z8LoadFilev" matches neither way, since
    // its length prefix differs.
    if (name.compare(0, 2, "_Z") != 0) return false;
    const std::string word = std::to_string(entry.size()) + entry;
    return name.compare(2, word.size(), word) == 0 || name.find(word + "E") != std::string::npos;
}

// Explains an entry the probe did not find by a similar name in the symbol table. Entries that
// were found are skipped, so a plugin with the full set gets no hints, and an empty export list
// gives none either.
void Hints(Report& report, const std::vector<std::string>& exports) {
    for (int i = 0; i < kEntryCount; ++i) {
        const std::string entry = kEntryNames[i];
        if (report.probe.entries[i]) continue;
        for (const std::string& name : exports) {
            // The exact name has to be excluded: when the library did not open, no entry is marked
            // as found, yet its symbol table may well list "Load" itself.
            if (name != entry && strcasecmp(name.c_str(), entry.c_str()) == 0)
                report.findings.push_back(
                    {Level::kWarning, "exports " + name + ", not " + entry +
                                          ": entry names are case-sensitive and the core never "
                                          "calls " +
                                          name});
            else if (IsMangled(name, entry))
                report.findings.push_back(
                    {Level::kWarning, "exports " + name + ", a C++ name: declare " + entry +
                                          " extern \"C\" so that the core finds it"});
        }
    }
}

// Looks at the file and not at what its code did, so Judge runs it whatever stage the child
// reached.
void JudgeFile(Report& report) {
    const std::string name = BaseName(report.probe.path);
    // The length test must come first: for a name shorter than three characters, size() - 3 would
    // wrap round and compare would throw. The shortest name that passes has one character before
    // ".so".
    if (name.size() < 4 || name.compare(name.size() - 3, 3, ".so") != 0 || name[0] == '.')
        report.findings.push_back({Level::kWarning,
                                   "the core lists only files named *.so whose names do not begin "
                                   "with a dot: it would not load " +
                                       name});
    // The core's own rule, with the user the checker runs as standing for the core's.
    struct stat st;
    // stat follows symbolic links, so type, owner and mode are those of the target. If it fails
    // there is nothing to judge here and no finding is added.
    if (stat(report.probe.path.c_str(), &st) != 0) return;
    const std::string reason =
        S_ISREG(st.st_mode) ? zv::UntrustedReason(st, geteuid()) : "not a regular file";
    // An empty reason means that the rule has no objection.
    if (!reason.empty())
        report.findings.push_back({Level::kError, "the core refuses the file (\"plugin " + name +
                                                      " refused: " + reason + "\")"});
}

// Called when the child never reported the library as opened. The loader's message is tested
// before the way the child ended, because after a failed dlopen the child still ends through its
// normal report and EndedBadly is false.
void JudgeOpen(Report& report, long long limitMillis) {
    const ProbeResult& probe = report.probe;
    const std::string marker = "undefined symbol: ";
    const size_t at = probe.openError.find(marker);
    if (at != std::string::npos) {
        // The symbol ends at a blank, comma or tab, so "undefined symbol: foo, version V1" yields
        // "foo". If the message ends with the symbol, find_first_of returns npos and substr cuts
        // the oversized count at the end of the string.
        const size_t begin = at + marker.size();
        const size_t end = probe.openError.find_first_of(" ,\t", begin);
        const std::string symbol = probe.openError.substr(begin, end - begin);
        report.findings.push_back({Level::kError, "undefined symbol " + symbol +
                                                      ": the core cannot load the library (" +
                                                      probe.openError + ")"});
    } else if (!probe.openError.empty()) {
        report.findings.push_back(
            {Level::kError, "the core cannot load the library: " + probe.openError});
    } else if (EndedBadly(probe)) {
        // The core would end there too, with no plugin after this one loaded.
        report.findings.push_back(
            {Level::kError,
             "the library's initialisation (its constructors) " + Ending(probe, limitMillis)});
    } else {
        // Reached when the child's end counts as reported although neither an opened nor an
        // open-error line came from it.
        report.findings.push_back(
            {Level::kError, "the library's initialisation ended the process before it opened"});
    }
}

// Entry flags are judged once the library has opened; the rules that compare them with the
// descriptor wait until Load has returned.
void JudgeEntries(Report& report) {
    const ProbeResult& probe = report.probe;
    const PluginDescriptor& d = probe.descriptor;
    const bool returned = probe.stage == Stage::kReturned;
    // Without Load the child calls nothing, so the descriptor was never filled, and remarks on the
    // other entries would only distract from this error.
    if (!probe.entries[kLoad]) {
        report.findings.push_back(
            {Level::kError,
             "no entry point Load: the core releases the library and calls nothing"});
        return;
    }
    // dlsym on a library handle also searches the library's dependencies, so an entry can come
    // from another object. An empty owner means the plugin itself.
    for (int i = 0; i < kEntryCount; ++i)
        if (probe.entries[i] && !probe.entryOwner[i].empty())
            report.findings.push_back({Level::kWarning, std::string(kEntryNames[i]) +
                                                            " is found in " + probe.entryOwner[i] +
                                                            ", not in the plugin itself: the core "
                                                            "calls it all the same"});
    // Until Load has returned, the descriptor holds its initial zeros, and the comparisons below
    // would judge settings that the plugin never made.
    if (!returned) return;
    // What goes missing when the descriptor asks for an entry the file lacks.
    struct Missing {
        int entry;
        const char* without;
    };
    const Missing missing[] = {
        {kWrite, "no matching event is ever delivered to the plugin"},
        {kRead, "the start-up Read and the request events the masks select are never handed over"},
        {kIOCTL, "the start-up IOCTL (code 1) is never called"},
    };
    // An entry asked for but absent is an error; one present but not called is a note. Present and
    // called, or absent and not asked for, gives no finding.
    for (const Missing& m : missing) {
        const std::string setting = zovtar_entry_setting(m.entry);
        if (zovtar_entry_asked(&d, m.entry) && !probe.entries[m.entry])
            report.findings.push_back({Level::kError, setting +
                                                          " is set but there is no entry point " +
                                                          kEntryNames[m.entry] + ": " + m.without});
        else if (!zovtar_entry_called(&d, m.entry) && probe.entries[m.entry])
            report.findings.push_back({Level::kNote, std::string(kEntryNames[m.entry]) +
                                                         " is exported but " + setting +
                                                         " is 0: the core never calls it"});
    }
    // The second condition prevents a double report: an IOCTL that is asked for but absent already
    // got its error in the loop above.
    if (!probe.entries[kIOCTL] && !zovtar_entry_asked(&d, kIOCTL))
        report.findings.push_back({Level::kNote,
                                   "no entry point IOCTL: broadcasts (IOCTL codes 2 and 3) do not "
                                   "reach this plugin"});
    // Collects the absent names into one note: without Open and Unload it begins "no entry point
    // Open, Unload".
    std::string skipped;
    for (int i : {kOpen, kClose, kUnload})
        if (!probe.entries[i]) skipped += std::string(skipped.empty() ? "" : ", ") + kEntryNames[i];
    if (!skipped.empty())
        report.findings.push_back(
            {Level::kNote, "no entry point " + skipped + ": the core skips those calls"});
    if (probe.entries[kSeek])
        report.findings.push_back({Level::kNote, "Seek is exported; the core never calls it"});
}

// Takes the stages in turn and returns at the first that explains why there is no usable result.
// The checks on the descriptor at the end need both a returned Load and a child that ended through
// the checker's own code.
void JudgeLoad(Report& report, const std::vector<FolderPlugin>& folder, long long limitMillis) {
    const ProbeResult& probe = report.probe;
    if (probe.stage == Stage::kInLoad) {
        report.findings.push_back({Level::kError, "Load " + Ending(probe, limitMillis)});
        return;
    }
    // An opened library without Load is left out here, since JudgeEntries has reported it; it
    // leaves at the next stage test.
    if (probe.stage == Stage::kOpened && probe.entries[kLoad]) {
        // Between the look-up of the entry points and the call: no code of the plugin runs there.
        report.findings.push_back({Level::kError, "the check stopped before Load was called (it " +
                                                      Ending(probe, limitMillis) + ")"});
        return;
    }
    if (probe.stage != Stage::kReturned) return;
    const PluginDescriptor& d = probe.descriptor;
    const std::string name = BaseName(probe.path);
    // A complete "returned" line is not enough: if the child then ended some other way, its values
    // are not judged and this one error stands for them.
    if (EndedBadly(probe)) {
        report.findings.push_back(
            {Level::kError,
             "after the report of Load was written, code of the library " +
                 Ending(probe, limitMillis) +
                 " before the check came to its end: a thread of the plugin, or the library "
                 "writing this report itself; nothing in the report is to be trusted"});
        return;
    }
    // Either value alone is enough for a refusal, so both are printed: a result of 0 with
    // errorCode 5 gives "load returned 0 error 5".
    if (probe.result != 0 || d.errorCode != 0)
        report.findings.push_back(
            {Level::kError, "Load returned " + std::to_string(probe.result) + " and errorCode " +
                                std::to_string(d.errorCode) +
                                ": the core refuses the plugin (\"plugin " + name +
                                " load returned " + std::to_string(probe.result) + " error " +
                                std::to_string(d.errorCode) + "\")"});
    // The core's own rule and words.
    if (const zv::IdVerdict id = zv::JudgeId(d.id); !id.text.empty())
        report.findings.push_back({id.refused ? Level::kError : Level::kWarning,
                                   std::string(id.refused ? "the core refuses the plugin"
                                                          : "the core loads the plugin but warns") +
                                       " (\"plugin " + name + " " + id.text + "\")"});
    if (d.id == ZOVTAR_FIRST_PLUGIN_ID)
        report.findings.push_back(
            {Level::kNote,
             "id " + HexId(d.id) + ": the core places this plugin first in its list"});
    // The folder list may contain the plugin being checked, perhaps under another path, and its id
    // must not clash with itself.
    struct stat self;
    const bool haveSelf = stat(probe.path.c_str(), &self) == 0;
    for (const FolderPlugin& other : folder) {
        if (other.id != d.id) continue;
        // Device and inode are compared together because inode numbers repeat across file systems.
        // haveSelf is tested first, since self is not filled in when stat fails.
        if (haveSelf && other.device == self.st_dev && other.inode == self.st_ino) continue;
        report.findings.push_back(
            {Level::kError, "id " + HexId(d.id) + " is also the id of " + other.path +
                                ": the core keeps the one it lists first and refuses the other "
                                "(\"plugin ... ID " +
                                HexId(d.id) + " already loaded\")"});
    }
    // The counts were taken as Load returned, so later posts from the plugin's threads are not in
    // them. Posts with a null pointer are counted apart: three good and two null ones give 3 here
    // and 2 below.
    if (probe.posts)
        report.findings.push_back(
            {Level::kNote, "Load posted " + std::to_string(probe.posts) + " events, " +
                               std::to_string(probe.requests) +
                               " of them with source 0 (taken for requests)"});
    if (probe.nullPosts)
        report.findings.push_back(
            {Level::kWarning, "Load posted " + std::to_string(probe.nullPosts) +
                                  " times with a null event or result "
                                  "pointer: the core does nothing with those"});
}

// A JSON string that is valid UTF-8 whatever the bytes of `text` (a path or
// a library's message need not be), escaped as the monitor escapes its text.
void JsonString(std::ostream& out, const std::string& text) {
    out << '"';
    TextEscape(
        reinterpret_cast<const uint8_t*>(text.data()), text.size(), 1,
        [](void* context, const char* bytes, size_t length) {
            // The context is the address of the output stream. write takes an explicit length, so
            // a chunk needs no terminating zero.
            static_cast<std::ostream*>(context)->write(bytes, static_cast<std::streamsize>(length));
        },
        &out);
    out << '"';
}

// These words also appear as "level" values in the JSON output, so changing one changes what its
// readers see.
const char* LevelName(Level level) {
    switch (level) {
        case Level::kError:
            return "error";
        case Level::kWarning:
            return "warning";
        case Level::kNote:
            return "note";
    }
    return "";
}

// 1 gives "1 error"; 0 and 2 give "0 errors" and "2 errors".
std::string Plural(int count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

}  // namespace

// Counts afresh on each call, so there is no tally to keep in step when findings are added.
int Report::Count(Level level) const {
    return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                          [level](const Finding& f) { return f.level == level; }));
}

// Uses the same tests on result, errorCode and id as JudgeLoad, so a change to one belongs in the
// other. File ownership and ids shared with other plugins are not considered: an accepted probe
// can still have error findings.
bool Accepted(const ProbeResult& probe) {
    return probe.stage == Stage::kReturned && probe.reported && probe.result == 0 &&
           probe.descriptor.errorCode == 0 && !zv::JudgeId(probe.descriptor.id).refused;
}

Report Judge(const ProbeResult& probe, const std::vector<std::string>& exports,
             const std::vector<FolderPlugin>& folder, long long limitMillis) {
    Report report;
    report.probe = probe;
    // The child could not be run, so the other results are still defaults; judging them would
    // blame the library for the checker's trouble.
    if (!probe.failure.empty()) {
        report.findings.push_back({Level::kError, "cannot check the library: " + probe.failure});
        return report;
    }
    if (!probe.isolation.empty())
        report.findings.push_back(
            {Level::kWarning, "the library ran with " + probe.isolation +
                                  ": its code could reach the checker and make this report"});
    JudgeFile(report);
    // kStarted means that dlopen did not complete, so there are no entries or Load to judge.
    if (probe.stage == Stage::kStarted) {
        JudgeOpen(report, limitMillis);
    } else {
        JudgeEntries(report);
        JudgeLoad(report, folder, limitMillis);
    }
    // The exports were read from the file and not through the loader, so hints are possible even
    // for a library that did not open.
    Hints(report, exports);
    // Sorts by the numeric value of Level, so the order of its enumerators decides the order of
    // printing. The sort is stable: findings of equal level stay in the order in which they were
    // made.
    std::stable_sort(report.findings.begin(), report.findings.end(),
                     [](const Finding& a, const Finding& b) { return a.level < b.level; });
    return report;
}

void PrintText(std::ostream& out, const Report& report) {
    const ProbeResult& probe = report.probe;
    const PluginDescriptor& d = probe.descriptor;
    out << probe.path << "\n";
    // Before the library has opened no entry was looked up, and the flags, still false, would list
    // them all as missing.
    if (probe.stage != Stage::kStarted) {
        std::string found, missing;
        // The conditional picks which of the two strings to append to. Each name brings its own
        // leading space, so the lists print straight after the colon.
        for (int i = 0; i < kEntryCount; ++i)
            (probe.entries[i] ? found : missing) += std::string(" ") + kEntryNames[i];
        out << "  entry points:" << (found.empty() ? " none" : found) << "\n";
        if (!missing.empty()) out << "  missing:" << missing << "\n";
    }
    // What the library may have written itself is not shown as fact.
    if (probe.stage == Stage::kReturned && probe.reported) {
        out << "  Load: returned " << probe.result << " in " << probe.loadMillis << " ms\n";
        out << "  id: " << HexId(d.id) << "\n";
        out << "  masks:";
        for (uint32_t mask : d.categoryMasks) out << " " << HexId(mask);
        out << "\n";
        // The casts make the settings print as numbers even if a field is byte-sized, which a
        // stream would write as a character.
        out << "  startupIoctl " << unsigned(d.startupIoctl) << ", readEvents "
            << unsigned(d.readEvents) << ", writeEvents " << unsigned(d.writeEvents)
            << ", errorCode " << d.errorCode << "\n";
    }
    for (const Finding& finding : report.findings)
        out << "  " << LevelName(finding.level) << ": " << finding.text << "\n";
    // Notes are left out of the closing count, so a plugin with nothing but notes ends with "0
    // errors, 0 warnings".
    out << "  " << BaseName(probe.path) << ": " << Plural(report.Count(Level::kError), "error")
        << ", " << Plural(report.Count(Level::kWarning), "warning") << "\n";
}

// Writes one array with an object per report; without reports it is still a valid, empty array.
void PrintJson(std::ostream& out, const std::vector<Report>& reports) {
    out << "[";
    for (size_t r = 0; r < reports.size(); ++r) {
        const Report& report = reports[r];
        const ProbeResult& probe = report.probe;
        const PluginDescriptor& d = probe.descriptor;
        out << (r ? ",\n " : "\n ") << "{\"file\": ";
        // A path can contain quotes or bytes that are not UTF-8, so it goes through JsonString.
        // Entry names and hexadecimal ids are plain ASCII and are written directly.
        JsonString(out, probe.path);
        out << ", \"opened\": " << (probe.stage != Stage::kStarted ? "true" : "false");
        out << ", \"entries\": {";
        for (int i = 0; i < kEntryCount; ++i)
            out << (i ? ", " : "") << '"' << kEntryNames[i]
                << "\": " << (probe.entries[i] ? "true" : "false");
        out << "}, \"load\": ";
        // Both keys are written in either case, with null when there is no result to show, so a
        // reader can rely on their presence. Ids and masks are strings because JSON has no
        // hexadecimal numbers.
        if (probe.stage == Stage::kReturned && probe.reported) {
            out << "{\"returned\": " << probe.result << ", \"millis\": " << probe.loadMillis
                << ", \"posts\": " << probe.posts << "}, \"descriptor\": {\"id\": \"" << HexId(d.id)
                << "\", \"categoryMasks\": [";
            for (int i = 0; i < PLUGIN_CATEGORY_MASKS; ++i)
                out << (i ? ", " : "") << '"' << HexId(d.categoryMasks[i]) << '"';
            out << "], \"startupIoctl\": " << unsigned(d.startupIoctl)
                << ", \"readEvents\": " << unsigned(d.readEvents)
                << ", \"writeEvents\": " << unsigned(d.writeEvents)
                << ", \"errorCode\": " << d.errorCode << "}";
        } else {
            out << "null, \"descriptor\": null";
        }
        out << ", \"findings\": [";
        for (size_t f = 0; f < report.findings.size(); ++f) {
            out << (f ? ", " : "") << "{\"level\": \"" << LevelName(report.findings[f].level)
                << "\", \"text\": ";
            // Finding texts quote the core's messages and may carry loader output, so they need
            // escaping too.
            JsonString(out, report.findings[f].text);
            out << "}";
        }
        out << "], \"errors\": " << report.Count(Level::kError)
            << ", \"warnings\": " << report.Count(Level::kWarning) << "}";
    }
    out << "\n]\n";
}

}  // namespace zc
