// The settings file alone: canonical bytes, what is not read, and the atomic replace.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <tinyxml.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "supervision/Documents.h"
#include "supervision/SettingsFile.h"

namespace {

namespace fs = std::filesystem;

// The exact bytes the writer is expected to produce: a declaration without a version, four spaces
// of indent and a newline after each line. The text for 0 differs from this one in a single
// character.
const char kCanonicalOn[] =
    "<?xml ?>\n<Ulvo Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</Ulvo>\n";
const char kCanonicalOff[] =
    "<?xml ?>\n<Ulvo Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</Ulvo>\n";
// A UTF-8 sequence cut by the end of the file.
const char kCutSequence[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Ulvo a=\"\xc3";
// Not the canonical form, with no declaration, no Delta and no ID, yet enough to turn throttling
// off. The read cases rely on it because an unreadable file counts as enabled, so a result of
// false shows that the content was really read.
const char kOff[] = "<Ulvo><Memory Throttling=\"0\"/></Ulvo>";

// Follows a symbolic link and returns an empty string for a file that cannot be opened, so a
// missing file shows up as a text mismatch.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Text(bool enabled) { return SettingsFileText(SettingsDocument(enabled)); }

// `levels` nested elements with the setting in the second.
std::string Nested(int levels) {
    // Ulvo is level 1 and Memory level 2, so the loops add levels - 2 elements: Nested(4) holds
    // two a elements. Below 2 the result still has both outer levels.
    std::string text = "<Ulvo><Memory Throttling=\"0\">";
    // The quoted "/>" is part of the attribute's value. A depth count that ignored quotes would
    // take each element for an empty one and miss the nesting.
    for (int i = 2; i < levels; ++i) text += "<a x='/>'>";
    for (int i = 2; i < levels; ++i) text += "</a>";
    return text + "</Memory></Ulvo>";
}

// A setting of 0 made `size` bytes long by a comment.
std::string OffOfSize(size_t size) {
    std::string text = std::string(kOff) + "<!--";
    // The comment's end takes the last 3 bytes. kOff is 37 bytes and the comment's start 4, so a
    // size of 100 gets 56 fillers. A size under 44 would wrap the unsigned subtraction.
    return text + std::string(size - text.size() - 3, 'x') + "-->";
}

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/zovtar-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // The functions under test take this folder descriptor and a bare file name, while the
        // helpers here reach the same files by path.
        m_fd = open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_fd, 0);
    }
    void TearDown() override {
        close(m_fd);
        fs::remove_all(m_dir);
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    void Put(const std::string& name, const std::string& text) const {
        // The temporary stream is closed at the end of the statement, so the whole text is in the
        // file when Put returns. An existing file is truncated, and a link is written through.
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    // The names in the folder.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir))
            names.push_back(entry.path().filename());
        // Directory iteration has no set order. It does list names that begin with a dot, so a
        // leftover temporary file shows up in the comparisons.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string m_dir;
    int m_fd = -1;
};

TEST(SettingsText, IsTheLibraryFileOutputOfTheDocument) {
    EXPECT_EQ(Text(true), kCanonicalOn);
    EXPECT_EQ(Text(true).size(), 81u);
    EXPECT_EQ(Text(false), kCanonicalOff);
}

// One state of the folder and the setting expected from it. Every case that must not be read
// expects true, the same answer as for a missing file.
struct ReadCase {
    const char* name;
    std::function<void(const std::string& dir)> make;  // Creates "core.xml" in dir.
    bool enabled;
};

void PutFile(const std::string& dir, const std::string& text) {
    std::ofstream(dir + "/core.xml", std::ios::binary) << text;
}

// The size and depth limits are each tested at the limit and one past it, both times with a
// setting of 0, so only the limit can change the answer. The Fifo has no writer: a plain blocking
// open for reading would hang the test there.
const ReadCase kReadCases[] = {
    {"Regular", [](const std::string& d) { PutFile(d, kOff); }, false},
    {"LineEndsOfAllKinds",
     [](const std::string& d) {
         PutFile(d, "<Ulvo>\r\n<Memory\rThrottling=\"0\"\r\n/>\r</Ulvo>\r");
     },
     false},
    {"LargestAllowed", [](const std::string& d) { PutFile(d, OffOfSize(kSettingsMaxSize)); },
     false},
    {"OneByteTooLarge", [](const std::string& d) { PutFile(d, OffOfSize(kSettingsMaxSize + 1)); },
     true},
    {"DeepestAllowed", [](const std::string& d) { PutFile(d, Nested(kSettingsMaxDepth)); }, false},
    {"OneLevelTooDeep", [](const std::string& d) { PutFile(d, Nested(kSettingsMaxDepth + 1)); },
     true},
    {"CutUtf8Sequence", [](const std::string& d) { PutFile(d, kCutSequence); }, true},
    {"SymlinkToASetting",
     [](const std::string& d) {
         PutFile(d, "");
         std::ofstream(d + "/target", std::ios::binary) << kOff;
         // The name has to be free again, since creating a link fails on an existing one. The
         // target holds a readable 0, so following the link would give false.
         fs::remove(d + "/core.xml");
         fs::create_symlink("target", d + "/core.xml");
     },
     true},
    {"Fifo", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/core.xml").c_str(), 0644), 0); },
     true},
    {"Directory", [](const std::string& d) { fs::create_directory(d + "/core.xml"); }, true},
    {"Missing", [](const std::string&) {}, true},
};

// gtest finds this by the argument's type and shows the case's name instead of the bytes of the
// struct.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class SettingsRead : public SettingsFileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SettingsRead, DecidesOrTakesTheFileAsNotReadable) {
    GetParam().make(m_dir);
    EXPECT_EQ(ReadSettings(m_fd, "core.xml"), GetParam().enabled);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Files, SettingsRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// `text` and `nuls` NUL bytes placed right before a page that cannot be read.
class GuardedText {
public:
    // The text must not hold a NUL, and with its padding must fit in one page. With pages of 4096
    // bytes, the 48 bytes of kCutSequence and one NUL start at offset 4047; the NUL is at 4095 and
    // reading offset 4096 faults.
    GuardedText(const char* text, size_t nuls) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_size = 2 * page;
        m_map = static_cast<char*>(
            mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // The fatal ASSERT macros return from the function, which a constructor does not allow, so
        // these checks are EXPECT.
        EXPECT_NE(m_map, MAP_FAILED);
        EXPECT_EQ(mprotect(m_map + page, page, PROT_NONE), 0);
        const size_t length = strlen(text);
        m_text = m_map + page - length - nuls;
        memcpy(m_text, text, length);
        memset(m_text + length, 0, nuls);
    }
    ~GuardedText() { munmap(m_map, m_size); }
    const char* Get() const { return m_text; }

private:
    char* m_map = nullptr;
    size_t m_size = 0;
    char* m_text = nullptr;
};

// The XML library steps over a whole UTF-8 sequence even when the text ends
// inside it. Its file loading keeps one NUL after the text, so the parser reads
// past that buffer; the padding the settings read adds takes those reads.
TEST(SettingsParse, CutSequenceIsReadWithinThePadding) {
    // The cuts fall in an attribute value, in an element name and where an attribute name would
    // start. A lead byte of \xf0 announces four bytes, so three more are stepped over after it.
    for (const char* text : {kCutSequence, "<Ulvo a=\"\xf0", "<\xf0", "<Ulvo><Memory \xe2"}) {
        GuardedText padded(text, kSettingsPadding);
        EXPECT_TRUE(SettingsEnabledIn(padded.Get())) << text;
    }
}

// Exit status of a child whose read faulted.
constexpr int kFaulted = 3;

// _exit may be called from a signal handler, and it skips the exit handlers inherited from the
// parent.
void ExitOnFault(int) { _exit(kFaulted); }

// The child must end with kFaulted. If the parser stays within the text, the child reaches
// _exit(0) and the test fails, which tells the maintainer that the reason for the padding has
// changed. The empty pattern accepts whatever the child prints.
TEST(SettingsParseDeathTest, OneNulAfterACutSequenceIsReadPast) {
    // Forked without a new exec: under user-mode emulation the test program
    // cannot exec itself.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The child's own handler takes the fault, before any sanitizer reports it.
    EXPECT_EXIT(
        {
            struct sigaction action = {};
            action.sa_handler = ExitOnFault;
            sigaction(SIGSEGV, &action, nullptr);
            GuardedText loaded(kCutSequence, 1);
            TiXmlDocument document;
            document.Parse(loaded.Get());
            _exit(0);
        },
        ::testing::ExitedWithCode(kFaulted), "")
        << "the library no longer reads past the end of the text";
}

// Throttling is disabled by a value that reads as 0. Within the range of int
// the decision is the library's integer query's; beyond it no value reads as
// 0, on a build with a long of 32 bits as on one of 64.
TEST(SettingsThrottling, ZeroIsZeroWithinTheRangeAndNothingBeyondItIs) {
    // No expected results are listed, because the library is asked for each value. Its query stops
    // at the first character that is not part of a number, so "0x1" and "0 1" read as 0, while
    // "no" yields no number and leaves throttling enabled. The last literal is split because a hex
    // escape takes in every hex digit after it, and the 0 would become part of \xa0.
    const char* kInRange[] = {"0",
                              "1",
                              "-1",
                              "+0",
                              "-0",
                              " 0",
                              "\t\n0",
                              "0x1",
                              "00",
                              "000000000000",
                              "0001",
                              "2147483647",
                              "-2147483648",
                              "",
                              "no",
                              "+",
                              "- 0",
                              "0 1",
                              "1 0",
                              "\xc2\xa0"
                              "0"};
    for (const char* value : kInRange) {
        const std::string text = std::string("<U><Memory Throttling=\"") + value + "\"/></U>";
        TiXmlDocument document;
        // One NUL is enough for this parse, as each text here is complete and ends in a closing
        // tag.
        document.Parse(text.c_str());
        int read = 1;
        const bool queried = document.RootElement()->FirstChildElement("Memory")->QueryIntAttribute(
                                 "Throttling", &read) == TIXML_SUCCESS;
        std::vector<char> padded(text.begin(), text.end());
        // SettingsEnabledIn needs the terminator and then kSettingsPadding further NULs. A text of
        // 31 bytes gets a buffer of 32 + kSettingsPadding.
        padded.resize(text.size() + 1 + kSettingsPadding, '\0');
        EXPECT_EQ(SettingsEnabledIn(padded.data()), !(queried && read == 0))
            << "Throttling=\"" << value << "\"";
    }
    // Here the answers are written out, since the library's conversion cannot be relied on past
    // the range of int. 4294967296 is 2^32, whose low 32 bits are all 0, so a truncating
    // conversion would read it as 0; 18446744073709551616 is 2^64 and does the same to 64 bits.
    // The long rows of zeros show that the value decides, not the number of digits.
    const struct {
        const char* value;
        bool enabled;
    } kBeyond[] = {
        {"4294967296", true},
        {"-4294967296", true},
        {"2147483648", true},
        {"-2147483649", true},
        {"8589934592", true},
        {"18446744073709551616", true},
        {"36893488147419103232", true},
        {"000000000000000000000000000000", false},
        {"-000000000000000000000000000000", false},
        {"000000000000000000000000000001", true},
    };
    for (const auto& c : kBeyond) {
        const std::string text = std::string("<U><Memory Throttling=\"") + c.value + "\"/></U>";
        std::vector<char> padded(text.begin(), text.end());
        padded.resize(text.size() + 1 + kSettingsPadding, '\0');
        EXPECT_EQ(SettingsEnabledIn(padded.data()), c.enabled)
            << "Throttling=\"" << c.value << "\"";
    }
}

TEST_F(SettingsFileTest, SweepRemovesOnlyTemporariesOlderThanTheTimeGiven) {
    struct timespec now;
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    // Access and modification time, both an hour away from the same `now` that the sweep is given,
    // so the speed of the test does not matter.
    const struct timespec past[2] = {{now.tv_sec - 3600, 0}, {now.tv_sec - 3600, 0}};
    const struct timespec future[2] = {{now.tv_sec + 3600, 0}, {now.tv_sec + 3600, 0}};
    const struct {
        const char* name;
        bool old;  // Stamped an hour before now, else an hour after.
        bool swept;
    } kFiles[] = {
        {".core.xml.1a2b3c4d5e6f", true, true},
        {".core.xml.0", true, true},
        {".core.xml.abc", false, false},  // Younger: a rewrite at work elsewhere.
        {".core.xml.", true, false},      // No digits.
        {".core.xml.1A2B", true, false},  // Not as the writer names them.
        {".core.xml.12.bak", true, false},
        {".core.xml~", true, false},
        {"core.xml.1234", true, false},
        {".other.xml.1234", true, false},
        {"core.xml", true, false},
    };
    for (const auto& f : kFiles) {
        Put(f.name, "x");
        // Stamped after the write, which would itself set the modification time to the present.
        ASSERT_EQ(utimensat(m_fd, f.name, f.old ? past : future, 0), 0) << f.name;
    }
    // Not regular files: a link to a file elsewhere, a folder.
    Put("target", "x");
    fs::create_symlink(Path("target"), Path(".core.xml.11"));
    // Without AT_SYMLINK_NOFOLLOW the stamp would go to the target. The link would then stay for
    // being young, and its type would not be tested.
    ASSERT_EQ(utimensat(m_fd, ".core.xml.11", past, AT_SYMLINK_NOFOLLOW), 0);
    // The name fits and the stamp is old, so only its being a folder keeps it.
    fs::create_directory(Path(".core.xml.22"));
    ASSERT_EQ(utimensat(m_fd, ".core.xml.22", past, 0), 0);

    SweepSettingsTemporaries(m_fd, "core.xml", now);

    std::vector<std::string> expected = {".core.xml.11", ".core.xml.22", "target"};
    for (const auto& f : kFiles)
        if (!f.swept) expected.push_back(f.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected);
    // Sweeping must not reach through the link either.
    EXPECT_EQ(Slurp(Path("target")), "x");
}

TEST_F(SettingsFileTest, WriteMakesARegularFileOfMode0644WhateverTheUmask) {
    for (mode_t mask : {mode_t(077), mode_t(0)}) {
        // A file that already holds the text is left alone, so without this the second round would
        // check the first round's file.
        fs::remove(Path("core.xml"));
        const mode_t saved = umask(mask);
        const bool written = WriteSettingsFile(m_fd, "core.xml", kCanonicalOn);
        // The umask belongs to the whole process, so it is restored before the assertion, which
        // may leave the test.
        umask(saved);
        ASSERT_TRUE(written);
        struct stat st;
        // lstat does not follow links, so a link in this place would not pass as a regular file.
        ASSERT_EQ(lstat(Path("core.xml").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask takes in the set-id and sticky bits too. A umask of 077 applied to 0644 would
        // leave 0600.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "umask " << mask;
        EXPECT_EQ(Slurp(Path("core.xml")), kCanonicalOn);
        EXPECT_EQ(Names(), std::vector<std::string>{"core.xml"});
    }
}

TEST_F(SettingsFileTest, WriteReplacesALinkAndLeavesItsTarget) {
    Put("target", kOff);
    fs::create_symlink("target", Path("core.xml"));
    // Writing through this link would create "missing", which is checked for below.
    fs::create_symlink("missing", Path("dangling"));
    EXPECT_TRUE(WriteSettingsFile(m_fd, "core.xml", kCanonicalOn));
    EXPECT_TRUE(WriteSettingsFile(m_fd, "dangling", kCanonicalOn));
    EXPECT_FALSE(fs::is_symlink(Path("core.xml")));
    EXPECT_EQ(Slurp(Path("core.xml")), kCanonicalOn);
    EXPECT_EQ(Slurp(Path("target")), kOff);
    EXPECT_FALSE(fs::exists(Path("missing")));
    EXPECT_EQ(Names(), (std::vector<std::string>{"core.xml", "dangling", "target"}));
}

TEST_F(SettingsFileTest, FailedWriteLeavesNoTemporaryFile) {
    // A file cannot be renamed over a directory, so the write has to fail. The file inside shows
    // that the folder was not emptied or replaced.
    fs::create_directory(Path("core.xml"));
    Put("core.xml/inside", "x");
    EXPECT_FALSE(WriteSettingsFile(m_fd, "core.xml", kCanonicalOn));
    EXPECT_TRUE(fs::is_directory(Path("core.xml")));
    EXPECT_EQ(Slurp(Path("core.xml/inside")), "x");
    // A temporary left behind would be a second name in this list.
    EXPECT_EQ(Names(), std::vector<std::string>{"core.xml"});
}

TEST_F(SettingsFileTest, FileWithTheTextIsNotRewritten) {
    Put("core.xml", kCanonicalOff);
    struct stat before;
    ASSERT_EQ(stat(Path("core.xml").c_str(), &before), 0);
    EXPECT_TRUE(WriteSettingsFile(m_fd, "core.xml", kCanonicalOff));
    struct stat after;
    ASSERT_EQ(stat(Path("core.xml").c_str(), &after), 0);
    // An equal inode shows that no new file took the name, and an equal modification time that the
    // old one was not written in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // Another text is written as a new file.
    EXPECT_TRUE(WriteSettingsFile(m_fd, "core.xml", kCanonicalOn));
    EXPECT_EQ(Slurp(Path("core.xml")), kCanonicalOn);
    ASSERT_EQ(stat(Path("core.xml").c_str(), &after), 0);
    // Writing into the existing file would have kept its inode number.
    EXPECT_NE(after.st_ino, before.st_ino);
}

}  // namespace
