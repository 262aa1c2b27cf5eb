#include "vantrel_gui/settings.hpp"

#include "../src/replace_file.hpp"
#include "../src/replace_file_testing.hpp"
#include "helpers/numbered_settings.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel_gui {
namespace {

using testing::file_mode;
using testing::is_os_error_text;
using testing::numbered_settings;
using testing::read_file;
using testing::scoped_env;
using testing::temp_folder;
using testing::write_file;

std::vector<std::string> folder_entries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Saves in this process make their temporary files `how` for the life of the object.
class scoped_temp_files {
public:
    explicit scoped_temp_files(detail::temp_files how) { detail::make_temp_files(how); }
    ~scoped_temp_files() { detail::make_temp_files(detail::temp_files::usual); }
    scoped_temp_files(const scoped_temp_files&) = delete;
    scoped_temp_files& operator=(const scoped_temp_files&) = delete;
};

// The two ways a save makes its temporary file where locks work; the named one is what NFS takes,
// and only there can a clean-up meet the file of a save still running.
const struct {
    const char* name;
    detail::temp_files how;
} temp_file_ways[] = {
    {"unnamed temporary", detail::temp_files::usual},
    {"named temporary", detail::temp_files::named},
};

TEST(SettingsPath, FollowsHome)
{
    struct case_t {
        std::optional<std::string> home;
        std::optional<std::string> expected;
    };
    const case_t cases[] = {
        {std::nullopt, std::nullopt},
        {std::string("/home/\xff\xfe"), std::nullopt},  // not UTF-8
        {std::string(""), std::string(".config/quorvane/vantrel-gui.json")},
        {std::string("/home/ann"), std::string("/home/ann/.config/quorvane/vantrel-gui.json")},
        {std::string("/home/ann/"), std::string("/home/ann/.config/quorvane/vantrel-gui.json")},
        {std::string("rel/dir"), std::string("rel/dir/.config/quorvane/vantrel-gui.json")},
        {std::string("/home/zo\xc3\xab"), std::string("/home/zo\xc3\xab/.config/quorvane/vantrel-gui.json")},
    };
    for (const auto& c : cases) {
        scoped_env home("HOME", c.home);
        const auto path = settings_path();
        SCOPED_TRACE(c.home.value_or("<unset>"));
        ASSERT_EQ(path.has_value(), c.expected.has_value());
        if (path) {
            EXPECT_EQ(path->string(), *c.expected);
        }
    }
}

std::string deep_array(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST(ReadSettingsFile, AcceptsOnlyWellFormedFiles)
{
    const std::optional<std::string> none;
    const auto text = [](const char* s) { return std::optional<std::string>(s); };
    struct case_t {
        std::string content;
        SavedSettings expected;
    };
    const std::vector<case_t> cases = {
        {"{}", {}},
        {R"({"api_key": null})", {}},
        {R"({"remote": ""})", {text(""), none, none}},
        {R"({"luld_ws_url": "l", "api_key": "k", "remote": "r"})", {text("r"), text("k"), text("l")}},
        {R"({"theme": {"a": [1, [2.5, {"b": null}], "x"], "c": true}, "remote": "r"})", {text("r"), none, none}},
        {R"({"x": 1, "x": [2], "remote": "r"})", {text("r"), none, none}},  // unknown keys may repeat
        {R"({"Remote": "x"})", {}},
        {R"({"remote": "a\"b\\c\/d\u00e9\n\ud83d\ude00"})", {text("a\"b\\c/d\xc3\xa9\n\xf0\x9f\x98\x80"), none, none}},
        {"{\"remote\": \"a\"}\n  \t\r\n", {text("a"), none, none}},
        {"\n {\"remote\": \"a\"}", {text("a"), none, none}},
        {R"(["a", null, "b"])", {text("a"), none, text("b")}},
        {R"({"x": )" + deep_array(100000) + R"(, "remote": "r"})", {text("r"), none, none}},
        // An unknown key may hold any well-formed number, also one beyond a double.
        {R"({"x": 1e999, "remote": "r"})", {text("r"), none, none}},
        {R"({"x": [-1E+999, {"y": 1)" + std::string(400, '0') + R"(}, 0.5e-999, -0], "remote": "r"})",
         {text("r"), none, none}},
        {R"({"x": "1e999 \" 01", "remote": "r"})", {text("r"), none, none}},
        // Failures: every one gives the default record, also for keys read before the failure.
        {R"({"remote": "a", "remote": "a"})", {}},
        {R"({"remote": null, "remote": "a"})", {}},
        {R"({"api_key": "k", "remote": 5})", {}},
        {R"({"api_key": "k", "remote": true})", {}},
        {R"({"api_key": "k", "remote": ["a"]})", {}},
        {R"({"api_key": "k", "remote": {}})", {}},
        {R"({"api_key": "k", "remote": "a",})", {}},
        {R"({"api_key": "k", "remote": 'a'})", {}},
        {R"({"api_key": "k" /* note */})", {}},
        {R"({"api_key": "k"} {})", {}},
        {R"({"api_key": "k"} x)", {}},
        {std::string("{\"api_key\": \"k\"}\0", 17), {}},
        {"\xEF\xBB\xBF{\"api_key\": \"k\"}", {}},
        {"{\"api_key\": \"k\xff\"}", {}},
        {"{\"api_key\": \"k\", \"x\": \"\xc0\xaf\"}", {}},  // overlong form in a skipped value
        {"", {}},
        {" \n\t", {}},
        {R"(["a", null])", {}},
        {R"(["a", null, "b", "c"])", {}},
        {R"(["a", 1, "b"])", {}},
        {R"(["a", null, ["b"]])", {}},
        {R"("remote")", {}},
        {"5", {}},
        {"true", {}},
        {"null", {}},
        {R"({"api_key": "k")", {}},
        {R"({"remote": 1e999})", {}},
        {R"(["a", 1e999, "b"])", {}},
        {"1e999", {}},
        {R"({"x": 01, "remote": "r"})", {}},
        {R"({"x": 1e9.9, "remote": "r"})", {}},
        {R"({"x": 1-2, "remote": "r"})", {}},
        {R"({"x": -, "remote": "r"})", {}},
        {R"({"x": tru1e999, "remote": "r"})", {}},
    };
    temp_folder folder;
    const auto path = folder.path() / "vantrel-gui.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 80));
        write_file(path, c.content);
        EXPECT_EQ(read_settings_file(path), c.expected);
    }
}

TEST(ReadSettingsFile, MissingFileOrFolderGivesDefault)
{
    temp_folder folder;
    EXPECT_EQ(read_settings_file(folder.path() / "absent.json"), SavedSettings{});
    std::filesystem::create_directory(folder.path() / "dir.json");
    EXPECT_EQ(read_settings_file(folder.path() / "dir.json"), SavedSettings{});
}

// Only a regular file of at most 1 MiB is read; anything else is like an unreadable file. A FIFO
// must not hold the reader (start-up) waiting for a writer.
TEST(ReadSettingsFile, ReadsOnlyARegularFileOfAtMostOneMebibyte)
{
    temp_folder folder;
    const auto fifo = folder.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto reading = std::async(std::launch::async, [&] { return read_settings_file(fifo); });
    if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        const int release = ::open(fifo.c_str(), O_WRONLY);  // lets the stuck reader go
        ::close(release);
        FAIL() << "reading a FIFO waits for a writer";
    }
    EXPECT_EQ(reading.get(), SavedSettings{});

    const auto zero = folder.path() / "zero.json";
    std::filesystem::create_symlink("/dev/zero", zero);
    EXPECT_EQ(read_settings_file(zero), SavedSettings{});

    // A valid record padded to just within the limit, and to one byte past it.
    const std::string head = R"({"remote": "r", "pad": ")";
    const std::size_t limit = 1024 * 1024;
    const auto padded = folder.path() / "padded.json";
    write_file(padded, head + std::string(limit - head.size() - 2, 'p') + "\"}");
    EXPECT_EQ(read_settings_file(padded).remote, std::optional<std::string>("r"));
    write_file(padded, head + std::string(limit - head.size() - 1, 'p') + "\"}");
    EXPECT_EQ(read_settings_file(padded), SavedSettings{});

    // A link to a regular file is read like the file.
    const auto link = folder.path() / "link.json";
    std::filesystem::create_symlink("padded.json", link);
    write_file(padded, R"({"remote": "r"})");
    EXPECT_EQ(read_settings_file(link).remote, std::optional<std::string>("r"));
}

TEST(WriteSettingsFile, WritesExactBytesThatReadBack)
{
    const std::optional<std::string> none;
    struct case_t {
        SavedSettings settings;
        std::string bytes;
    };
    const std::vector<case_t> cases = {
        {{std::string("a"), none, std::string("b")},
         "{\n  \"remote\": \"a\",\n  \"api_key\": null,\n  \"luld_ws_url\": \"b\"\n}"},
        {{}, "{\n  \"remote\": null,\n  \"api_key\": null,\n  \"luld_ws_url\": null\n}"},
        {{std::string(""), std::string("  "), std::string("wss://x/?a=1&b=2")},
         "{\n  \"remote\": \"\",\n  \"api_key\": \"  \",\n  \"luld_ws_url\": \"wss://x/?a=1&b=2\"\n}"},
        {{std::string("q\"b\\s/\x7f\xc3\xa9\xe2\x80\x94"), std::string("\b\t\n\f\r"), std::string("\x01\x1f")},
         "{\n  \"remote\": \"q\\\"b\\\\s/\x7f\xc3\xa9\xe2\x80\x94\",\n  \"api_key\": \"\\b\\t\\n\\f\\r\","
         "\n  \"luld_ws_url\": \"\\u0001\\u001f\"\n}"},
    };
    temp_folder folder;
    const auto path = folder.path() / ".config" / "quorvane" / "vantrel-gui.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        ASSERT_EQ(write_settings_file(path, c.settings), std::nullopt);
        EXPECT_EQ(read_file(path), c.bytes);
        EXPECT_EQ(settings_file_text(c.settings), c.bytes);
        EXPECT_EQ(read_settings_file(path), c.settings);
    }
    EXPECT_EQ(settings_file_text({std::string("a"), none, std::string("b")}).size(), 60u);
    EXPECT_EQ(file_mode(path), 0600u);
    // Nothing but the settings file is left in the folder (no temporary file).
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"vantrel-gui.json"});
}

// Whatever the writer writes is read back whole: a record whose file would be larger than the
// reader takes is refused, and nothing is written (the previous file stays, no temporary is left).
// What counts is the file as written, escapes included.
TEST(WriteSettingsFile, RefusesARecordWhoseFileTheReaderWouldRefuse)
{
    const std::size_t overhead = settings_file_text({std::string(), std::string("KEY"), std::string("ws://l")}).size();
    const std::string fits(max_settings_file_size - overhead, 'u');
    const std::string escaped(max_settings_file_size / 6 + 1, '\x01');  // six bytes each in the file
    const SavedSettings too_large[] = {
        {fits + "u", std::string("KEY"), std::string("ws://l")},
        {std::string("ws://r"), escaped, std::nullopt},
    };
    temp_folder folder;
    const auto path = folder.path() / "vantrel-gui.json";
    for (const SavedSettings& settings : too_large) {
        const std::size_t size = settings_file_text(settings).size();
        ASSERT_GT(size, max_settings_file_size);
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(existing ? "over an existing file" : "no file yet");
            if (existing) write_file(path, R"({"remote": "old"})");
            EXPECT_EQ(write_settings_file(path, settings),
                      std::optional<std::string>("the settings file would be " + std::to_string(size) +
                                                 " bytes, larger than the 1 MiB it may hold"));
            if (existing) {
                EXPECT_EQ(read_file(path), R"({"remote": "old"})");
                EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"vantrel-gui.json"});
            } else {
                EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
            }
        }
        std::filesystem::remove(path);
    }

    const SavedSettings largest{fits, std::string("KEY"), std::string("ws://l")};
    ASSERT_EQ(settings_file_text(largest).size(), max_settings_file_size);
    ASSERT_EQ(write_settings_file(path, largest), std::nullopt);
    EXPECT_EQ(read_settings_file(path), largest);
}

TEST(WriteSettingsFile, ReplacesAnOlderLongerFileAndNarrowsItsRights)
{
    temp_folder folder;
    const auto path = folder.path() / "vantrel-gui.json";
    write_file(path, std::string(500, 'x'));
    ::chmod(path.c_str(), 0644);

    ASSERT_EQ(write_settings_file(path, SavedSettings{std::string("a"), std::nullopt, std::string("b")}),
              std::nullopt);
    EXPECT_EQ(read_file(path).size(), 60u);
    EXPECT_EQ(read_file(path).back(), '}');
    EXPECT_EQ(file_mode(path), 0600u);
}

TEST(WriteSettingsFile, PlainFileInPlaceOfFolderGivesOsError)
{
    temp_folder folder;
    const auto blocker = folder.path() / ".config" / "quorvane";
    write_file(blocker, "not a folder");

    const auto error = write_settings_file(blocker / "vantrel-gui.json", SavedSettings{std::string("a"), std::nullopt, std::nullopt});
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(is_os_error_text(*error)) << *error;
    EXPECT_EQ(read_file(blocker), "not a folder");
}

TEST(WriteSettingsFile, FolderAtTheFilePathGivesOsErrorAndLeavesNoTemporaryFile)
{
    temp_folder folder;
    const auto path = folder.path() / "vantrel-gui.json";
    std::filesystem::create_directories(path / "inner");

    const auto error = write_settings_file(path, SavedSettings{std::string("a"), std::nullopt, std::nullopt});
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(is_os_error_text(*error)) << *error;
    EXPECT_TRUE(std::filesystem::is_directory(path / "inner"));
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"vantrel-gui.json"});
}

// A write cut short part-way (here by the file size limit) must not leave a shortened settings
// file behind: the previous content stays as it was.
TEST(WriteSettingsFile, WriteCutShortLeavesThePreviousFile)
{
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
    const auto error = write_settings_file(path, SavedSettings{std::string(200, 'r'), std::nullopt, std::nullopt});
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(is_os_error_text(*error)) << *error;
    EXPECT_EQ(read_file(path), previous);
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"vantrel-gui.json"});
}

// Saving through a symbolic link replaces the file it leads to, beside that file, and keeps the
// link; also a link to a file not written yet, and a chain of links.
TEST(WriteSettingsFile, ThroughALinkWritesTheTargetAndKeepsTheLink)
{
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
        const SavedSettings saved{std::string("r"), std::string("k"), std::string("l")};
        ASSERT_EQ(write_settings_file(path, saved), std::nullopt);
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        EXPECT_EQ(std::filesystem::read_symlink(path), c.link_text);
        EXPECT_EQ(read_file(c.target), settings_file_text(saved));
        EXPECT_EQ(file_mode(c.target), 0600u);
        EXPECT_EQ(read_settings_file(path), saved);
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
void with_file_modes_obeyed(F body)
{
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
TEST(WriteSettingsFile, KeepsThePlainWritesOutcomesForFileAndFolderRights)
{
    temp_folder folder;
    const auto locked = folder.path() / "read-only" / "vantrel-gui.json";
    write_file(locked, "{}");
    ASSERT_EQ(::chmod(locked.c_str(), 0400), 0);
    const auto closed_folder = folder.path() / "closed";
    const auto inside = closed_folder / "vantrel-gui.json";
    write_file(inside, std::string(100, ' ') + "{}");
    ASSERT_EQ(::chmod(inside.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(closed_folder.c_str(), 0500), 0);
    const SavedSettings saved{std::string("r"), std::nullopt, std::string("l")};

    with_file_modes_obeyed([&] {
        // The modes hold on this thread, or the test would show nothing.
        const int probe = ::open((closed_folder / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_LT(probe, 0) << "file modes are not obeyed here";
        ASSERT_EQ(errno, EACCES);

        EXPECT_EQ(write_settings_file(locked, saved), std::optional<std::string>("Permission denied (os error 13)"));
        EXPECT_EQ(read_file(locked), "{}");
        EXPECT_EQ(folder_entries(locked.parent_path()), std::vector<std::string>{"vantrel-gui.json"});

        EXPECT_EQ(write_settings_file(inside, saved), std::nullopt);
        EXPECT_EQ(read_file(inside), settings_file_text(saved));
        EXPECT_EQ(file_mode(inside), 0600u);
        EXPECT_EQ(folder_entries(closed_folder), std::vector<std::string>{"vantrel-gui.json"});

        // Where neither a temporary file nor the file itself can be made, the folder's error.
        EXPECT_EQ(write_settings_file(closed_folder / "other.json", saved),
                  std::optional<std::string>("Permission denied (os error 13)"));
    });
    ::chmod(closed_folder.c_str(), 0700);
}

TEST(WriteSettingsFile, EmptyHomeWritesBelowTheWorkingFolder)
{
    temp_folder folder;
    struct restore_cwd {
        std::filesystem::path old = std::filesystem::current_path();
        ~restore_cwd() { std::filesystem::current_path(old); }
    } restore;
    std::filesystem::current_path(folder.path());
    scoped_env home("HOME", std::string(""));
    const auto path = settings_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->is_relative());
    const auto error = write_settings_file(*path, SavedSettings{std::string("r"), std::nullopt, std::nullopt});
    const auto read_back = read_settings_file(*path);
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(read_back.remote, std::optional<std::string>("r"));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.path() / ".config/quorvane/vantrel-gui.json"));
}

ino_t inode_of(const std::filesystem::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Where no lock can be taken at all (ENOLCK, a file system without locks), a save still goes
// through a named temporary and one rename (a new file takes the old one's place) and leaves no
// temporary of its own. A clean-up then cannot tell a killed save's file from a running one's,
// so it keeps that.
TEST(WriteSettingsFile, WithoutLocksStillRenamesATemporaryAndLeavesNoneOfItsOwn)
{
    temp_folder folder;
    const auto path = folder.path() / "vantrel-gui.json";
    write_file(path, "{}");
    const auto killed = folder.path() / ".vantrel-gui.json.Ab3xYz";
    write_file(killed, "half a sa");
    scoped_temp_files without_locks(detail::temp_files::named_without_locks);
    for (unsigned long n = 1; n <= 3; ++n) {
        SCOPED_TRACE("save " + std::to_string(n));
        const ino_t before = inode_of(path);
        ASSERT_EQ(write_settings_file(path, numbered_settings(n)), std::nullopt);
        EXPECT_EQ(read_settings_file(path), numbered_settings(n));
        EXPECT_NE(inode_of(path), before);
        EXPECT_EQ(file_mode(path), 0600u);
        auto names = folder_entries(folder.path());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".vantrel-gui.json.Ab3xYz", "vantrel-gui.json"}));
    }
    EXPECT_EQ(read_file(killed), "half a sa");
}

// Starts the save loop (a process of its own, so that killing it part-way is a real kill) on
// `path`, saving the way `how` says, and waits for its first save; its process id, or -1 when it
// did not get that far.
pid_t start_save_loop(const std::filesystem::path& path, detail::temp_files how)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = VANTREL_GUI_SAVE_LOOP;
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

// The real fault: a save killed between making its temporary file and the rename left that file
// (a copy of the API key) behind for ever. Saves are killed at random points; the file is then
// one whole save, and the next save, or the start-up clean-up, leaves nothing else in the folder.
TEST(WriteSettingsFile, SavesKilledAtRandomPointsLeaveOnlyTheWholeFile)
{
    struct case_t {
        const char* then;
        std::function<void(const std::filesystem::path&)> tidy;
    };
    const case_t cases[] = {
        {"one more save",
         [](const std::filesystem::path& path) {
             EXPECT_EQ(write_settings_file(path, numbered_settings(0)), std::nullopt);
             EXPECT_EQ(read_settings_file(path), numbered_settings(0));
         }},
        {"the start-up clean-up", remove_leftover_temporaries},
    };
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    for (const auto& way : temp_file_ways) {
        SCOPED_TRACE(way.name);
        scoped_temp_files saves_here(way.how);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.then);
            temp_folder folder;
            const auto path = folder.path() / ".config" / "quorvane" / "vantrel-gui.json";
            for (int kill = 0; kill < 30; ++kill) {
                const pid_t pid = start_save_loop(path, way.how);
                ASSERT_GT(pid, 0) << "the save loop did not start";
                std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
                ::kill(pid, SIGKILL);
                int status = 0;
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "a save failed on its own";
            }
            const SavedSettings left = read_settings_file(path);
            const std::string prefix = "wss://relay.example/";
            ASSERT_TRUE(left.remote && left.remote->starts_with(prefix)) << read_file(path);
            EXPECT_EQ(left, numbered_settings(std::stoul(left.remote->substr(prefix.size()))));

            c.tidy(path);
            EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"vantrel-gui.json"});
        }
    }
}

// Two viewers saving at the same moment: each save's clean-up must leave the other's temporary
// file alone, or that save's rename fails (and the loop ends on its own).
TEST(WriteSettingsFile, SavesOfTwoProcessesAtOnceNeverTakeEachOthersFile)
{
    for (const auto& way : temp_file_ways) {
        SCOPED_TRACE(way.name);
        temp_folder folder;
        const auto path = folder.path() / "vantrel-gui.json";
        const pid_t first = start_save_loop(path, way.how);
        const pid_t second = start_save_loop(path, way.how);
        std::this_thread::sleep_for(std::chrono::milliseconds(first > 0 && second > 0 ? 500 : 0));
        for (const pid_t pid : {first, second}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "a save failed on its own";
        }
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);
        ASSERT_EQ(write_settings_file(path, numbered_settings(0)), std::nullopt);
        EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"vantrel-gui.json"});
    }
}

// What killed saves leave: temporary files named the way a save names them, one a whole copy with
// the API key, one empty (killed before it wrote).
void leave_killed_saves(const std::filesystem::path& folder, const std::string& file_name)
{
    write_file(folder / ("." + file_name + ".Ab3xYz"), settings_file_text({std::string("r"), std::string("old-key"), std::nullopt}));
    write_file(folder / ("." + file_name + ".000000"), "");
}

const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> run;
} clean_ups[] = {
    {"a save", [](const std::filesystem::path& path) {
         EXPECT_EQ(write_settings_file(path, SavedSettings{std::string("r"), std::nullopt, std::nullopt}), std::nullopt);
     }},
    {"the start-up clean-up", remove_leftover_temporaries},
};

TEST(RemoveLeftoverTemporaries, RemovesWhatKilledSavesLeftAlsoBesideALinksTarget)
{
    for (const auto& clean_up : clean_ups) {
        SCOPED_TRACE(clean_up.name);
        temp_folder folder;
        const auto config = folder.path() / ".config" / "quorvane";
        const auto dotfiles = folder.path() / "dotfiles";

        leave_killed_saves(config, "vantrel-gui.json");
        write_file(config / "vantrel-gui.json", "{}");
        clean_up.run(config / "vantrel-gui.json");
        EXPECT_EQ(folder_entries(config), std::vector<std::string>{"vantrel-gui.json"});

        // Through a link: beside the file it leads to, and beside the link, left from when the
        // settings file was a plain one.
        std::filesystem::remove(config / "vantrel-gui.json");
        std::filesystem::create_symlink("../../dotfiles/settings.json", config / "vantrel-gui.json");
        leave_killed_saves(config, "vantrel-gui.json");
        leave_killed_saves(dotfiles, "settings.json");
        write_file(dotfiles / "settings.json", "{}");
        clean_up.run(config / "vantrel-gui.json");
        EXPECT_EQ(folder_entries(config), std::vector<std::string>{"vantrel-gui.json"});
        EXPECT_TRUE(std::filesystem::is_symlink(config / "vantrel-gui.json"));
        EXPECT_EQ(folder_entries(dotfiles), std::vector<std::string>{"settings.json"});
    }
}

TEST(RemoveLeftoverTemporaries, LeavesEverythingThatIsNotAKilledSavesFile)
{
    for (const auto& clean_up : clean_ups) {
        SCOPED_TRACE(clean_up.name);
        temp_folder folder;
        const auto config = folder.path() / "config";
        const auto path = config / "vantrel-gui.json";
        write_file(path, "{}");
        const auto elsewhere = folder.path() / "elsewhere.json";
        write_file(elsewhere, "keep");

        // Names close to a save's, but not one.
        const char* other_names[] = {
            ".vantrel-gui.json.Ab3xY",    // five characters
            ".vantrel-gui.json.Ab3xYz0",  // seven
            ".vantrel-gui.json.Ab3-Yz",   // not a letter or digit
            ".vantrel-gui.json.Ab3x\xc3\xa9",  // six bytes, but not six letters
            "vantrel-gui.json.Ab3xYz",    // no leading dot
            ".vantrel-gui.jsonxAb3xYz",
            ".other.json.Ab3xYz",         // another file's
            ".vantrel-gui.json.XXXXXX.bak",
        };
        for (const char* name : other_names) write_file(config / name, "keep");
        // Named like a save's, but no file of ours: a folder, a link (nor what it leads to), a FIFO.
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
// killed saves' files stayed for ever. It opens them for writing, so one it cannot open that way
// (no lock on NFS either) stays, and a writable one beside it goes.
TEST(RemoveLeftoverTemporaries, OpensCandidatesForWriting)
{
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

// A temporary file that a running save holds (its lock, here taken through a descriptor of its
// own) stays; once that save has gone, its lock with it, the next clean-up removes it.
TEST(RemoveLeftoverTemporaries, LeavesTheFileOfASaveStillRunning)
{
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
