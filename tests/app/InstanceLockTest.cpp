// The instance lock of a user without XDG_RUNTIME_DIR: its folder in /tmp, and others in its place.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/ZovtarTest.h"

namespace {

using zt::Exited;
namespace fs = std::filesystem;

const uid_t kUser = 65534;    // The user who starts the core.
const uid_t kAnother = 4242;  // Another user of the machine.
const std::string kFolder = "/tmp/Zovtar-" + std::to_string(kUser);
const char kPressKey[] = "\npress any key to stop the core\n\n";
const char kStarting[] = "starting the core...\n";
const char kAlreadyRunning[] = "Zovtar is already running.  Stop Zovtar first.";
const char kRefused[] = "so Zovtar is not started";

// What a start as kUser came to: serving (the prompt shows) or ended.
enum class Outcome { kServing, kEnded };

class UserStart {
public:
    explicit UserStart(const zt::InstallTree& tree) {
        zt::RunOptions options = zt::Options(tree, {"-d"});
        options.stdinPipe = true;
        options.user = kUser;
        options.unsetEnv = {"XDG_RUNTIME_DIR"};
        m_run = zt::Process::Start(options);
    }
    // Waits until the start serves or has ended, whichever comes first.
    Outcome Await() {
        while (m_run.Running() && m_run.Stdout().find(kPressKey) == std::string::npos)
            usleep(10000);
        return m_run.Stdout().find(kPressKey) != std::string::npos ? Outcome::kServing
                                                                   : Outcome::kEnded;
    }
    zt::Process& Run() { return m_run; }

private:
    zt::Process m_run;
};

void Own(const std::string& path, uid_t uid, mode_t mode) {
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
    if (!fs::is_symlink(path)) {
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
}

struct Planted {
    const char* name;
    std::function<void()> plant;  // Puts something at kFolder (or nothing).
    const char* says;             // What the refusal says of it; null: the start serves.
};

const Planted kPlanted[] = {
    {"Nothing", [] {}, nullptr},
    {"OwnFolder",
     [] {
         fs::create_directory(kFolder);
         Own(kFolder, kUser, 0700);
     },
     nullptr},
    {"AnotherUsersOpenFolder",
     [] {
         fs::create_directory(kFolder);
         Own(kFolder, kAnother, 0777);
     },
     "owned by uid 4242 with mode 0777"},
    {"AnotherUsersClosedFolder",
     [] {
         fs::create_directory(kFolder);
         Own(kFolder, kAnother, 0700);
     },
     "Permission denied"},
    {"OwnFolderOpenToOthers",
     [] {
         fs::create_directory(kFolder);
         Own(kFolder, kUser, 0777);
     },
     "owned by uid 65534 with mode 0777"},
    {"LinkToAnotherUsersFolder",
     [] {
         fs::create_directory("/tmp/elsewhere");
         Own("/tmp/elsewhere", kAnother, 0777);
         fs::create_directory_symlink("/tmp/elsewhere", kFolder);
         Own(kFolder, kAnother, 0777);
     },
     "a symbolic link"},
    {"AnotherUsersFile",
     [] {
         fclose(fopen(kFolder.c_str(), "w"));
         Own(kFolder, kAnother, 0666);
     },
     "Not a directory"},
};

void PrintTo(const Planted& p, std::ostream* out) { *out << p.name; }

class UserLock : public zt::ZovtarTest, public ::testing::WithParamInterface<Planted> {
protected:
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(kFolder, ignored);
        fs::remove_all("/tmp/elsewhere", ignored);
    }
};

// With its folder trusted, the first start serves and holds the lock there
// and a second is refused; with something of another user's in its place
// (or a folder others may write), the start is refused with 255 and a
// message naming the folder, before any core exists.
TEST_P(UserLock, ServesAloneOrIsRefusedNamingTheFolder) {
    GetParam().plant();
    ASSERT_FALSE(HasFailure()) << "the folder could not be planted";
    UserStart first(Tree());
    const Outcome outcome = first.Await();
    zt::Process& run = first.Run();
    if (GetParam().says) {
        ASSERT_EQ(outcome, Outcome::kEnded) << "started beside a planted " << kFolder << "\n"
                                            << run.Stderr();
        EXPECT_EQ(run.Wait(), Exited(255)) << run.Stderr();
        EXPECT_NE(run.Stderr().find(kRefused), std::string::npos) << run.Stderr();
        EXPECT_NE(run.Stderr().find(kFolder + ": " + GetParam().says), std::string::npos)
            << run.Stderr();
        EXPECT_EQ(run.Stdout().find(kStarting), std::string::npos) << run.Stdout();
        EXPECT_FALSE(fs::exists(Tree().Path("core.xml")));
        return;
    }
    ASSERT_EQ(outcome, Outcome::kServing) << ::testing::PrintToString(run.Wait()) << "\n"
                                          << run.Stderr();
    struct stat st;
    ASSERT_EQ(lstat(kFolder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(zt::PidInFile(kFolder + "/Zovtar.lock"), run.Pid());

    UserStart second(Tree());
    EXPECT_EQ(second.Await(), Outcome::kEnded);
    EXPECT_EQ(second.Run().Wait(), Exited(255)) << second.Run().Stderr();
    EXPECT_NE(second.Run().Stderr().find(kAlreadyRunning), std::string::npos)
        << second.Run().Stderr();

    run.CloseStdin();
    EXPECT_EQ(run.Wait(), Exited(0)) << run.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Planted, UserLock, ::testing::ValuesIn(kPlanted),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
