// The settings file as the real core meets it: planted, damaged and unwritable files.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "host/Scripted.h"
#include "support/Isolation.h"
#include "support/Zovtar.h"

namespace {

namespace fs = std::filesystem;
using zt::Journal;

// Runs the real core on an install tree whose core.xml was prepared by a case, then looks at both
// what the core posted and what it left in the folder. A scripted plugin journals the events it
// gets, and the run goes on until two records of code 2 are there; the second must carry the
// expected setting. Each case supplies a plant step, whose returned object keeps mounts or the
// umask in force, and a check step that runs while that object still lives. The two mount helpers
// make the folder full or keep the journal writable, and undo their mounts when destroyed.
const char kOn[] =
    "<?xml ?>\n<Ulvo Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</Ulvo>\n";
const char kOff[] =
    "<?xml ?>\n<Ulvo Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</Ulvo>\n";
// A setting of 0 in another form than the canonical one, so the core rewrites it.
const char kOffByHand[] = "<Ulvo><Memory Throttling=\"0\"/></Ulvo>";

// The posted form is one line without the line ends and indentation of the file form in kOn and
// kOff.
std::string Posted(bool enabled) {
    return std::string("<?xml ?><Ulvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"") +
           (enabled ? "1" : "0") + "\" /></Ulvo>";
}

void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file outside the tree that the scripted plugin journals to, mounted over
// tree/journal, so the plugin can write while the tree's folder cannot.
class OwnJournal {
public:
    explicit OwnJournal(const zt::InstallTree& tree)
        : m_outside("/tmp/zovtar-journal-" + std::to_string(getpid())),
          m_inside(tree.Path("journal")) {
        // Both files must exist before the mount, since a bind mount of a file needs a file to
        // cover.
        Put(m_outside, "");
        if (!fs::exists(m_inside)) Put(m_inside, "");
        EXPECT_EQ(mount(m_outside.c_str(), m_inside.c_str(), nullptr, MS_BIND, nullptr), 0);
    }
    ~OwnJournal() {
        // Detaching works even if the journal is still open somewhere, and it comes first so that
        // the path in the tree is uncovered again.
        umount2(m_inside.c_str(), MNT_DETACH);
        fs::remove(m_outside);
    }

private:
    std::string m_outside;
    std::string m_inside;
};

// The tree's folder made full: its files stay where they are as the lower
// layer of an overlay whose upper layer (where every change goes) is a small
// file system filled up. Replacing a file there needs space that is not free.
class FullFolder {
public:
    explicit FullFolder(const zt::InstallTree& tree)
        : m_dir(tree.Dir()), m_lower(m_dir + "-lower"), m_space(m_dir + "-space") {
        // The copy must be made before the overlay covers the folder. Links are copied as links,
        // so a planted one would stay a link.
        fs::copy(m_dir, m_lower, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::create_directory(m_space);
        EXPECT_EQ(mount("tmpfs", m_space.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
        // An overlay needs its upper and work folders on the same file system, so both are made in
        // the small one.
        fs::create_directory(m_space + "/upper");
        fs::create_directory(m_space + "/work");
        const std::string options =
            "lowerdir=" + m_lower + ",upperdir=" + m_space + "/upper,workdir=" + m_space + "/work";
        EXPECT_EQ(mount("overlay", m_dir.c_str(), "overlay", 0, options.c_str()), 0)
            << strerror(errno);
        // This has to come after the overlay, which would otherwise hide the mount, and before the
        // filling, as creating a missing journal file takes space.
        m_journal = std::make_unique<OwnJournal>(tree);
        const int fd = open((m_space + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        static const char block[65536] = {};
        // Each failed write halves the size, from 65536 down to 1 and then 0, which ends the loop.
        // So it stops only once not even a single byte fits.
        for (size_t size = sizeof block; size > 0;)
            if (write(fd, block, size) < 0) size /= 2;
        close(fd);
        // Creating an empty file may still work on a full file system, so the proof is that one
        // byte can't be written.
        const int probe = open((m_dir + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_NE(write(probe, "x", 1), 1) << "the folder is not full";
        close(probe);
        unlink((m_dir + "/probe").c_str());
    }
    ~FullFolder() {
        // The mounts are undone in reverse: the journal lies inside the overlay, and the overlay
        // uses the small file system. After that the tree's folder shows its own files again.
        m_journal.reset();
        umount2(m_dir.c_str(), MNT_DETACH);
        umount2(m_space.c_str(), MNT_DETACH);
        fs::remove_all(m_lower);
        fs::remove(m_space);
    }

private:
    // This must stay the first member: m_lower and m_space are built from it, and members are
    // initialised in the order they are declared.
    std::string m_dir;
    std::string m_lower;
    std::string m_space;
    std::unique_ptr<OwnJournal> m_journal;
};

struct Setting {
    const char* name;
    // Plants core.xml (and whatever else) in the tree; what it returns lives
    // until the checks are done.
    std::function<std::shared_ptr<void>(const zt::InstallTree&)> plant;
    bool enabled;  // The setting the core must post.
    // Checks the folder after the run.
    std::function<void(const zt::InstallTree&)> check;
};

const std::string kTarget = "/tmp/zovtar-settings-target";

void IsCanonical(const zt::InstallTree& tree, const char* text) {
    struct stat st;
    // lstat looks at the name itself, so a link left in place fails the next check even if its
    // target is a regular file.
    ASSERT_EQ(lstat(tree.Path("core.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(zt::ReadFile(tree.Path("core.xml")), text);
}

// The elements are never closed and hold no setting; the 60000 levels used below make 180000
// bytes.
std::string Deep(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<a>";
    return text;
}

const Setting kSettings[] = {
    {"SymlinkIsReplacedNotFollowed",
     [](const zt::InstallTree& tree) {
         // The target lies outside the tree and holds 0, so following the link would show both in
         // the posted setting and, if written through, in the target's text.
         Put(kTarget, kOffByHand);
         fs::create_symlink(kTarget, tree.Path("core.xml"));
         return std::shared_ptr<void>();
     },
     true,
     [](const zt::InstallTree& tree) {
         IsCanonical(tree, kOn);
         EXPECT_EQ(zt::ReadFile(kTarget), kOffByHand);
         fs::remove(kTarget);
     }},
    {"FifoDoesNotBlock",
     [](const zt::InstallTree& tree) {
         EXPECT_EQ(mkfifo(tree.Path("core.xml").c_str(), 0644), 0);
         return std::shared_ptr<void>();
     },
     true, [](const zt::InstallTree& tree) { IsCanonical(tree, kOn); }},
    {"DirectoryStaysAndIsNotRead",
     [](const zt::InstallTree& tree) {
         fs::create_directory(tree.Path("core.xml"));
         return std::shared_ptr<void>();
     },
     true,
     [](const zt::InstallTree& tree) { EXPECT_TRUE(fs::is_directory(tree.Path("core.xml"))); }},
    {"DeepNestingIsNotParsed",
     [](const zt::InstallTree& tree) {
         Put(tree.Path("core.xml"), Deep(60000));
         return std::shared_ptr<void>();
     },
     true, [](const zt::InstallTree& tree) { IsCanonical(tree, kOn); }},
    {"OversizedFileIsNotRead",
     [](const zt::InstallTree& tree) {
         Put(tree.Path("core.xml"),
             std::string(kOffByHand) + "<!--" + std::string(8192, 'x') + "-->");
         return std::shared_ptr<void>();
     },
     true, [](const zt::InstallTree& tree) { IsCanonical(tree, kOn); }},
    {"CutUtf8SequenceIsNotReadable",
     [](const zt::InstallTree& tree) {
         Put(tree.Path("core.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Ulvo a=\"\xc3");
         return std::shared_ptr<void>();
     },
     true, [](const zt::InstallTree& tree) { IsCanonical(tree, kOn); }},
    {"NewFileHasMode0644UnderAnyUmask",
     [](const zt::InstallTree&) {
         const mode_t saved = umask(077);  // The core inherits it.
         // A shared_ptr runs its deleter even when it holds null, so this restores the mask once
         // the test lets go of it.
         return std::shared_ptr<void>(nullptr, [saved](void*) { umask(saved); });
     },
     true, [](const zt::InstallTree& tree) { IsCanonical(tree, kOn); }},
    {"CanonicalFileIsLeftAsItIs",
     [](const zt::InstallTree& tree) {
         Put(tree.Path("core.xml"), kOff);
         // Both times are set far in the past, after the text is written, so that a rewrite would
         // show as a current modification time.
         const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
         EXPECT_EQ(utimensat(AT_FDCWD, tree.Path("core.xml").c_str(), past, 0), 0);
         return std::shared_ptr<void>();
     },
     false,
     [](const zt::InstallTree& tree) {
         IsCanonical(tree, kOff);
         struct stat st;
         ASSERT_EQ(stat(tree.Path("core.xml").c_str(), &st), 0);
         EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
     }},
    {"TemporariesOfEarlierRunsAreSwept",
     [](const zt::InstallTree& tree) {
         // Rewrites cut short before this start, one begun after it (stamped
         // later, as another writer's at work would be), and names that the
         // writer does not give.
         const struct timespec hourAgo = {time(nullptr) - 3600, 0};
         const struct timespec hourAhead = {time(nullptr) + 3600, 0};
         for (const char* name :
              {".core.xml.1a2b3c4d5e6f0", ".core.xml.9", ".core.xml.fff", ".core.xml.keep"}) {
             Put(tree.Path(name), kOffByHand);
             const bool later = strcmp(name, ".core.xml.fff") == 0;
             const struct timespec stamps[2] = {later ? hourAhead : hourAgo,
                                                later ? hourAhead : hourAgo};
             EXPECT_EQ(utimensat(AT_FDCWD, tree.Path(name).c_str(), stamps, 0), 0) << name;
         }
         return std::shared_ptr<void>();
     },
     true,
     [](const zt::InstallTree& tree) {
         IsCanonical(tree, kOn);
         EXPECT_FALSE(fs::exists(tree.Path(".core.xml.1a2b3c4d5e6f0")));
         EXPECT_FALSE(fs::exists(tree.Path(".core.xml.9")));
         EXPECT_EQ(zt::ReadFile(tree.Path(".core.xml.fff")), kOffByHand);
         EXPECT_EQ(zt::ReadFile(tree.Path(".core.xml.keep")), kOffByHand);
     }},
    {"FullFolderKeepsTheOldFile",
     [](const zt::InstallTree& tree) {
         // The setting is planted first, because the folder takes no new data once FullFolder is
         // built.
         Put(tree.Path("core.xml"), kOffByHand);
         return std::static_pointer_cast<void>(std::make_shared<FullFolder>(tree));
     },
     false,
     [](const zt::InstallTree& tree) {
         EXPECT_EQ(zt::ReadFile(tree.Path("core.xml")), kOffByHand);
         // rfind with position 0 can match only at the start, so a result of 0 means that the name
         // begins with ".core.xml".
         for (const auto& entry : fs::directory_iterator(tree.Dir()))
             EXPECT_NE(entry.path().filename().string().rfind(".core.xml", 0), 0u)
                 << "left behind: " << entry.path();
     }},
    {"ReadOnlyFolderKeepsTheOldFile",
     [](const zt::InstallTree& tree) {
         Put(tree.Path("core.xml"), kOffByHand);
         // The journal file must be there before the folder becomes read-only, since OwnJournal
         // could not create it afterwards.
         Put(tree.Path("journal"), "");
         // The order of the members matters: the folder is made read-only first and the journal
         // mounted on top, and destruction takes the journal off first.
         struct Both {
             explicit Both(const zt::InstallTree& t) : readOnly(t.Dir()), journal(t) {}
             zt::ReadOnlyMount readOnly;
             OwnJournal journal;
         };
         // The cast shares ownership, so the destructor of Both still runs when the last
         // shared_ptr<void> goes.
         return std::static_pointer_cast<void>(std::make_shared<Both>(tree));
     },
     false,
     [](const zt::InstallTree& tree) {
         EXPECT_EQ(zt::ReadFile(tree.Path("core.xml")), kOffByHand);
     }},
};

void PrintTo(const Setting& c, std::ostream* out) { *out << c.name; }

class SettingsRun : public ::testing::TestWithParam<Setting> {
protected:
    void SetUp() override { ZT_REQUIRE_ISOLATION(); }
};

TEST_P(SettingsRun, CoreStartsStopsAndPostsTheSetting) {
    const Setting& s = GetParam();
    zt::InstallTree tree;
    zt::AddScripted(tree, "L", "id 0x70\n");
    // Declared after the tree and so destroyed before it, which takes the mounts off before the
    // tree itself goes.
    std::shared_ptr<void> planted = s.plant(tree);
    // The plant functions return a value and so can use only EXPECT, which doesn't stop them; this
    // keeps the core from running on a badly prepared tree.
    ASSERT_FALSE(HasFailure());
    zt::CoreRun run =
        zt::RunCore(tree, [](const Journal& j) { return j.OfCode("L", 2).size() >= 2; });
    ASSERT_TRUE(run.reached) << run.journal.Text() << run.stderrText;
    EXPECT_EQ(run.status, zt::Exited(0)) << run.stderrText;
    std::vector<zt::JournalLine> lines = run.journal.OfCode("L", 2);
    // The journal holds the event's data as hex text, so it is decoded before the comparison.
    EXPECT_EQ(zt::Unhex(lines[1].Get("data")), Posted(s.enabled));
    s.check(tree);
}

INSTANTIATE_TEST_SUITE_P(Planted, SettingsRun, ::testing::ValuesIn(kSettings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
