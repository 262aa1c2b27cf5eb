#include "../src/replace_file.hpp"

#include "../src/replace_file_testing.hpp"
#include "helpers/numbered_contents.hpp"
#include "result_checks.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel_gui {
namespace {

using testing::failed_with;
using testing::file_mode;
using testing::folder_entries;
using testing::is_os_error_text;
using testing::numbered_content;
using testing::numbered_prefix;
using testing::read_file;
using testing::succeeded;
using testing::temp_folder;
using testing::write_file;

constexpr auto owner_only = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

vantrel::result<void> replace_owner_only(const std::filesystem::path& path, std::string_view bytes) {
    return replace_file(path, bytes, owner_only);
}

// Replacements in this process make their temporary files `how` for the life of the object.
class scoped_temp_files {
public:
    explicit scoped_temp_files(detail::temp_files how) { detail::make_temp_files(how); }
    ~scoped_temp_files() { detail::make_temp_files(detail::temp_files::usual); }
    scoped_temp_files(const scoped_temp_files&) = delete;
    scoped_temp_files& operator=(const scoped_temp_files&) = delete;
};

// The two ways a replacement makes its temporary file where locks work; the named one is what NFS
// takes, and only there can a clean-up meet the file of a replacement still running.
const struct {
    const char* name;
    detail::temp_files how;
} temp_file_ways[] = {
    {"unnamed temporary", detail::temp_files::usual},
    {"named temporary", detail::temp_files::named},
};

TEST(ReplaceFile, PlainFileInPlaceOfFolderGivesOsError) {
    temp_folder folder;
    const auto blocker = folder.path() / ".config" / "quorvane";
    write_file(blocker, "not a folder");

    const auto replaced = replace_owner_only(blocker / "vantrel-gui.json", "new");
    ASSERT_FALSE(replaced.ok());
    EXPECT_TRUE(is_os_error_text(replaced.error())) << replaced.error();
    EXPECT_EQ(read_file(blocker), "not a folder");
}

TEST(ReplaceFile, FolderAtTheFilePathGivesOsErrorAndLeavesNoTemporaryFile) {
    temp_folder folder;
    const auto path = folder.path() / "vantrel-gui.json";
    std::filesystem::create_directories(path / "inner");

    const auto replaced = replace_owner_only(path, "new");
    ASSERT_FALSE(replaced.ok());
    EXPECT_TRUE(is_os_error_text(replaced.error())) << replaced.error();
    EXPECT_TRUE(std::filesystem::is_directory(path / "inner"));
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"vantrel-gui.json"});
}

// A write cut short part-way (here by the file size limit) must not leave a shortened file
// behind: the previous content stays as it was.
TEST(ReplaceFile, WriteCutShortLeavesThePreviousFile) {
    temp_folder folder;
    const auto path = folder.path() / "vantrel-gui.json";
    const std::string previous = "{\"remote\": \"old\"}";
    write_file(path, previous);

    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 30;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto replaced = replace_owner_only(path, std::string(200, 'r'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(replaced.ok());
    EXPECT_TRUE(is_os_error_text(replaced.error())) << replaced.error();
    EXPECT_EQ(read_file(path), previous);
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"vantrel-gui.json"});
}

// Replacing through a symbolic link replaces the file it leads to, beside that file, and keeps the
// link; also a link to a file not written yet, and a chain of links.
TEST(ReplaceFile, ThroughALinkWritesTheTargetAndKeepsTheLink) {
    temp_folder folder;
    const auto path = folder.path() / ".config" / "quorvane" / "vantrel-gui.json";
    const auto dotfiles = folder.path() / "dotfiles";
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_directories(dotfiles);
    struct case_t {
        std::filesystem::path link_text;  // what the link at `path` holds
        std::filesystem::path target;     // the file it finally leads to
    };
    const case_t cases[] = {
        {"../../dotfiles/vantrel-gui.json", dotfiles / "vantrel-gui.json"},
        {dotfiles / "new.json", dotfiles / "new.json"},
        {"../../dotfiles/hop.json", dotfiles / "vantrel-gui.json"},
    };
    std::filesystem::create_symlink("vantrel-gui.json", dotfiles / "hop.json");
    write_file(dotfiles / "vantrel-gui.json", "old");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link_text.string());
        std::filesystem::remove(path);
        std::filesystem::create_symlink(c.link_text, path);
        const std::string bytes = "new content through " + c.link_text.string();
        ASSERT_TRUE(succeeded(replace_owner_only(path, bytes)));
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        EXPECT_EQ(std::filesystem::read_symlink(path), c.link_text);
        EXPECT_EQ(read_file(c.target), bytes);
        EXPECT_EQ(file_mode(c.target), 0600u);
        EXPECT_EQ(read_file(path), bytes);
        EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"vantrel-gui.json"});
    }
    auto names = folder_entries(dotfiles);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hop.json", "new.json", "vantrel-gui.json"}));
}

// Runs `body` on a thread of its own without the capabilities that let root pass over file modes,
// so that modes are obeyed also when the tests run as root (capabilities are per thread on Linux).
// Without them to begin with, nothing changes.
template <class F>
void with_file_modes_obeyed(F body) {
    std::thread worker([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
                data[cap / 32].effective &= ~(1u << (cap % 32));
            }
            ::syscall(SYS_capset, &header, data);
        }
        body();
    });
    worker.join();
}

// The safe write keeps the plain write's outcomes: a read-only file is refused and stays as it is;
// a folder that takes no new file still lets a writable file be written, in place.
TEST(ReplaceFile, KeepsThePlainWritesOutcomesForFileAndFolderRights) {
    temp_folder folder;
    const auto locked = folder.path() / "read-only" / "vantrel-gui.json";
    write_file(locked, "{}");
    ASSERT_EQ(::chmod(locked.c_str(), 0400), 0);
    const auto closed_folder = folder.path() / "closed";
    const auto inside = closed_folder / "vantrel-gui.json";
    write_file(inside, std::string(100, ' ') + "{}");
    ASSERT_EQ(::chmod(inside.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(closed_folder.c_str(), 0500), 0);
    const std::string bytes = "new";

    with_file_modes_obeyed([&] {
        // The modes hold on this thread, or the test would show nothing.
        const int probe = ::open((closed_folder / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_LT(probe, 0) << "file modes are not obeyed here";
        ASSERT_EQ(errno, EACCES);

        EXPECT_TRUE(failed_with(replace_owner_only(locked, bytes), "Permission denied (os error 13)"));
        EXPECT_EQ(read_file(locked), "{}");
        EXPECT_EQ(folder_entries(locked.parent_path()), std::vector<std::string>{"vantrel-gui.json"});

        EXPECT_TRUE(succeeded(replace_owner_only(inside, bytes)));
        EXPECT_EQ(read_file(inside), bytes);
        EXPECT_EQ(file_mode(inside), 0600u);
        EXPECT_EQ(folder_entries(closed_folder), std::vector<std::string>{"vantrel-gui.json"});

        // Where neither a temporary file nor the file itself can be made, the folder's error.
        EXPECT_TRUE(
            failed_with(replace_owner_only(closed_folder / "other.json", bytes), "Permission denied (os error 13)"));
    });
    ::chmod(closed_folder.c_str(), 0700);
}

// The rights asked for are the file's, whatever the umask and the older file's rights, on every
// way a replacement can take: unnamed or named temporary, without locks, and the write in place
// in a folder that takes no new file.
TEST(ReplaceFile, GivesTheFileTheRightsAskedForOnEveryWay) {
    using std::filesystem::perms;
    struct restore_umask {
        mode_t old = ::umask(077);
        ~restore_umask() { ::umask(old); }
    } umask_here;
    const struct {
        const char* name;
        detail::temp_files how;
        bool closed_folder;
    } ways[] = {
        {"unnamed temporary", detail::temp_files::usual, false},
        {"named temporary", detail::temp_files::named, false},
        {"named, without locks", detail::temp_files::named_without_locks, false},
        {"in place", detail::temp_files::usual, true},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        scoped_temp_files replacements_here(way.how);
        temp_folder folder;
        const auto path = folder.path() / "vantrel-gui.json";
        write_file(path, "old");
        ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
        if (way.closed_folder) {
            ASSERT_EQ(::chmod(folder.path().c_str(), 0500), 0);
        }
        with_file_modes_obeyed([&] {
            ASSERT_TRUE(
                succeeded(replace_file(path, "new", perms::owner_read | perms::owner_write | perms::group_read)));
        });
        ::chmod(folder.path().c_str(), 0700);
        EXPECT_EQ(read_file(path), "new");
        EXPECT_EQ(file_mode(path), 0640u);
        EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"vantrel-gui.json"});
    }
}

ino_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Where no lock can be taken at all (ENOLCK, a file system without locks), a replacement still
// goes through a named temporary and one rename (a new file takes the old one's place) and leaves
// no temporary of its own. A clean-up then cannot tell a killed replacement's file from a running
// one's, so it keeps that.
TEST(ReplaceFile, WithoutLocksStillRenamesATemporaryAndLeavesNoneOfItsOwn) {
    temp_folder folder;
    const auto path = folder.path() / "vantrel-gui.json";
    write_file(path, "{}");
    const auto killed = folder.path() / ".vantrel-gui.json.Ab3xYz";
    write_file(killed, "half a sa");
    scoped_temp_files without_locks(detail::temp_files::named_without_locks);
    for (unsigned long n = 1; n <= 3; ++n) {
        SCOPED_TRACE("replacement " + std::to_string(n));
        const ino_t before = inode_of(path);
        ASSERT_TRUE(succeeded(replace_owner_only(path, numbered_content(n))));
        EXPECT_EQ(read_file(path), numbered_content(n));
        EXPECT_NE(inode_of(path), before);
        EXPECT_EQ(file_mode(path), 0600u);
        auto names = folder_entries(folder.path());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".vantrel-gui.json.Ab3xYz", "vantrel-gui.json"}));
    }
    EXPECT_EQ(read_file(killed), "half a sa");
}

// Starts the replace loop (a process of its own, so that killing it part-way is a real kill) on
// `path`, replacing the way `how` says, and waits for its first replacement; its process id, or -1
// when it did not get that far.
pid_t start_replace_loop(const std::filesystem::path& path, detail::temp_files how) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = VANTREL_GUI_REPLACE_LOOP;
    std::string target = path.string();
    std::string named = "named";
    char* way = how == detail::temp_files::named ? named.data() : nullptr;
    char* argv[] = {program.data(), target.data(), way, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char started = 0;
    ssize_t n = -1;
    if (rc == 0) {
        do n = ::read(out[0], &started, 1);
        while (n < 0 && errno == EINTR);
    }
    ::close(out[0]);
    if (rc != 0) return -1;
    if (n != 1) {
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// The real fault: a save of the settings file killed between making its temporary file and the
// rename left that file (a copy of the API key) behind for ever. Replacements are killed at random
// points; the file is then one whole replacement, and the next replacement, or the start-up
// clean-up, leaves nothing else in the folder.
TEST(ReplaceFile, ReplacementsKilledAtRandomPointsLeaveOnlyTheWholeFile) {
    struct case_t {
        const char* then;
        std::function<void(const std::filesystem::path&)> tidy;
    };
    const case_t cases[] = {
        {"one more replacement",
         [](const std::filesystem::path& path) {
             EXPECT_TRUE(succeeded(replace_owner_only(path, numbered_content(0))));
             EXPECT_EQ(read_file(path), numbered_content(0));
         }},
        {"the start-up clean-up", remove_leftover_temporaries},
    };
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    for (const auto& way : temp_file_ways) {
        SCOPED_TRACE(way.name);
        scoped_temp_files replacements_here(way.how);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.then);
            temp_folder folder;
            const auto path = folder.path() / ".config" / "quorvane" / "vantrel-gui.json";
            for (int kill = 0; kill < 30; ++kill) {
                const pid_t pid = start_replace_loop(path, way.how);
                ASSERT_GT(pid, 0) << "the replace loop did not start";
                std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
                ::kill(pid, SIGKILL);
                int status = 0;
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "a replacement failed on its own";
            }
            const std::string left = read_file(path);
            ASSERT_TRUE(left.starts_with(numbered_prefix)) << left;
            EXPECT_EQ(left, numbered_content(std::stoul(left.substr(numbered_prefix.size()))));

            c.tidy(path);
            EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"vantrel-gui.json"});
        }
    }
}

// Two viewers saving at the same moment: each replacement's clean-up must leave the other's
// temporary file alone, or that replacement's rename fails (and the loop ends on its own).
TEST(ReplaceFile, ReplacementsOfTwoProcessesAtOnceNeverTakeEachOthersFile) {
    for (const auto& way : temp_file_ways) {
        SCOPED_TRACE(way.name);
        temp_folder folder;
        const auto path = folder.path() / "vantrel-gui.json";
        const pid_t first = start_replace_loop(path, way.how);
        const pid_t second = start_replace_loop(path, way.how);
        std::this_thread::sleep_for(std::chrono::milliseconds(first > 0 && second > 0 ? 500 : 0));
        for (const pid_t pid : {first, second}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "a replacement failed on its own";
        }
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);
        ASSERT_TRUE(succeeded(replace_owner_only(path, numbered_content(0))));
        EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"vantrel-gui.json"});
    }
}

// What killed replacements leave: temporary files named the way a replacement names them, one a
// whole copy of the content, one empty (killed before it wrote).
void leave_killed_replacements(const std::filesystem::path& folder, const std::string& file_name) {
    write_file(folder / ("." + file_name + ".Ab3xYz"), numbered_content(7));
    write_file(folder / ("." + file_name + ".000000"), "");
}

const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> run;
} clean_ups[] = {
    {"a replacement",
     [](const std::filesystem::path& path) { EXPECT_TRUE(succeeded(replace_owner_only(path, numbered_content(1)))); }},
    {"the start-up clean-up", remove_leftover_temporaries},
};

TEST(RemoveLeftoverTemporaries, RemovesWhatKilledReplacementsLeftAlsoBesideALinksTarget) {
    for (const auto& clean_up : clean_ups) {
        SCOPED_TRACE(clean_up.name);
        temp_folder folder;
        const auto config = folder.path() / ".config" / "quorvane";
        const auto dotfiles = folder.path() / "dotfiles";

        leave_killed_replacements(config, "vantrel-gui.json");
        write_file(config / "vantrel-gui.json", "{}");
        clean_up.run(config / "vantrel-gui.json");
        EXPECT_EQ(folder_entries(config), std::vector<std::string>{"vantrel-gui.json"});

        // Through a link: beside the file it leads to, and beside the link, left from when the
        // file was a plain one.
        std::filesystem::remove(config / "vantrel-gui.json");
        std::filesystem::create_symlink("../../dotfiles/settings.json", config / "vantrel-gui.json");
        leave_killed_replacements(config, "vantrel-gui.json");
        leave_killed_replacements(dotfiles, "settings.json");
        write_file(dotfiles / "settings.json", "{}");
        clean_up.run(config / "vantrel-gui.json");
        EXPECT_EQ(folder_entries(config), std::vector<std::string>{"vantrel-gui.json"});
        EXPECT_TRUE(std::filesystem::is_symlink(config / "vantrel-gui.json"));
        EXPECT_EQ(folder_entries(dotfiles), std::vector<std::string>{"settings.json"});
    }
}

TEST(RemoveLeftoverTemporaries, LeavesEverythingThatIsNotAKilledReplacementsFile) {
    for (const auto& clean_up : clean_ups) {
        SCOPED_TRACE(clean_up.name);
        temp_folder folder;
        const auto config = folder.path() / "config";
        const auto path = config / "vantrel-gui.json";
        write_file(path, "{}");
        const auto elsewhere = folder.path() / "elsewhere.json";
        write_file(elsewhere, "keep");

        // Names close to a replacement's, but not one.
        const char* other_names[] = {
            ".vantrel-gui.json.Ab3xY",         // five characters
            ".vantrel-gui.json.Ab3xYz0",       // seven
            ".vantrel-gui.json.Ab3-Yz",        // not a letter or digit
            ".vantrel-gui.json.Ab3x\xc3\xa9",  // six bytes, but not six letters
            "vantrel-gui.json.Ab3xYz",         // no leading dot
            ".vantrel-gui.jsonxAb3xYz",
            ".other.json.Ab3xYz",  // another file's
            ".vantrel-gui.json.XXXXXX.bak",
        };
        for (const char* name : other_names) write_file(config / name, "keep");
        // Named like a replacement's, but no file of ours: a folder, a link (nor what it leads to),
        // a FIFO.
        std::filesystem::create_directory(config / ".vantrel-gui.json.folder");
        write_file(config / ".vantrel-gui.json.folder" / "inner", "keep");
        std::filesystem::create_symlink(elsewhere, config / ".vantrel-gui.json.link00");
        std::filesystem::create_symlink("absent", config / ".vantrel-gui.json.dangle");
        ASSERT_EQ(::mkfifo((config / ".vantrel-gui.json.fifo00").c_str(), 0600), 0);

        auto before = folder_entries(config);
        std::sort(before.begin(), before.end());
        clean_up.run(path);
        auto after = folder_entries(config);
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before);
        EXPECT_EQ(read_file(elsewhere), "keep");
        EXPECT_EQ(read_file(config / ".vantrel-gui.json.folder" / "inner"), "keep");
    }
}

// On NFS flock is emulated with fcntl locks, and an exclusive one needs a descriptor open for
// writing: a clean-up that opened its candidates only for reading could lock none there, and
// killed replacements' files stayed for ever. It opens them for writing, so one it cannot open
// that way (no lock on NFS either) stays, and a writable one beside it goes.
TEST(RemoveLeftoverTemporaries, OpensCandidatesForWriting) {
    for (const auto& clean_up : clean_ups) {
        SCOPED_TRACE(clean_up.name);
        temp_folder folder;
        const auto path = folder.path() / "vantrel-gui.json";
        write_file(path, "{}");
        const auto read_only = folder.path() / ".vantrel-gui.json.Rd0nly";
        write_file(read_only, "{}");
        ASSERT_EQ(::chmod(read_only.c_str(), 0400), 0);
        write_file(folder.path() / ".vantrel-gui.json.Wr1tes", "{}");

        with_file_modes_obeyed([&] { clean_up.run(path); });
        auto names = folder_entries(folder.path());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".vantrel-gui.json.Rd0nly", "vantrel-gui.json"}));
    }
}

// A temporary file that a running replacement holds (its lock, here taken through a descriptor of
// its own) stays; once that replacement has gone, its lock with it, the next clean-up removes it.
TEST(RemoveLeftoverTemporaries, LeavesTheFileOfAReplacementStillRunning) {
    for (const auto& clean_up : clean_ups) {
        SCOPED_TRACE(clean_up.name);
        temp_folder folder;
        const auto path = folder.path() / "vantrel-gui.json";
        const auto running = folder.path() / ".vantrel-gui.json.RuN123";
        write_file(running, "half a sa");
        const int held = ::open(running.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

        clean_up.run(path);
        EXPECT_EQ(read_file(running), "half a sa");

        ::close(held);
        clean_up.run(path);
        EXPECT_FALSE(std::filesystem::exists(running));
    }
}

}  // namespace
}  // namespace vantrel_gui
