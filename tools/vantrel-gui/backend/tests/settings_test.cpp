/*
 * Exercises the settings module end to end: settings_path builds the file location from HOME,
 * read_settings_file turns a JSON file into a SavedSettings record, and write_settings_file and
 * settings_file_text produce an exact byte layout that reads back to the same record. The reader
 * falls back to the default record on any malformed, oversized or non-regular input. The writer
 * refuses any record whose file the reader would refuse. Each test works in a temp_folder, and
 * scoped_env sets HOME for a case.
 */
#include "vantrel_gui/settings.hpp"

#include "result_checks.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel_gui {
namespace {

using testing::failed_with;
using testing::file_mode;
using testing::folder_entries;
using testing::read_file;
using testing::scoped_env;
using testing::succeeded;
using testing::temp_folder;
using testing::write_file;

// An unset HOME, or one that is not UTF-8, gives no path. An empty HOME gives a relative path. A
// trailing slash does not double the separator, and a relative HOME stays relative.
TEST(SettingsPath, FollowsHome) {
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
    // The scoped_env is declared inside the loop, so each HOME setting lives for one case only.
    for (const auto& c : cases) {
        scoped_env home("HOME", c.home);
        const auto path = settings_path();
        SCOPED_TRACE(c.home.value_or("<unset>"));
        // Asserting on presence first means *c.expected is only dereferenced when both sides hold
        // a value.
        ASSERT_EQ(path.has_value(), c.expected.has_value());
        if (path) {
            EXPECT_EQ(path->string(), *c.expected);
        }
    }
}

// Builds depth opening brackets followed by as many closing ones; deep_array(2) gives "[[]]". It
// is used to bury a very deep value under an unknown key.
std::string deep_array(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// SavedSettings is built in the order remote, api_key, luld_ws_url: the keys luld_ws_url "l",
// api_key "k", remote "r" give {r, k, l}. The array form maps by position and needs exactly three
// strings or nulls. Key matching is case-sensitive, and a repeated known key fails. Invalid UTF-8
// fails even inside a skipped value.
TEST(ReadSettingsFile, AcceptsOnlyWellFormedFiles) {
    const std::optional<std::string> none;
    // Turns a C string into an engaged optional so the rows stay short; none is the empty one.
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
    // One file is rewritten before each read, so no case can see an earlier case's content.
    temp_folder folder;
    const auto path = folder.path() / "vantrel-gui.json";
    for (const auto& c : cases) {
        // Only the first 80 characters are traced, because the deep_array case is over 200000
        // bytes long.
        SCOPED_TRACE(c.content.substr(0, 80));
        write_file(path, c.content);
        EXPECT_EQ(read_settings_file(path), c.expected);
    }
}

// A path that does not exist, or that names a directory, gives the default record rather than an
// error.
TEST(ReadSettingsFile, MissingFileOrFolderGivesDefault) {
    temp_folder folder;
    EXPECT_EQ(read_settings_file(folder.path() / "absent.json"), SavedSettings{});
    std::filesystem::create_directory(folder.path() / "dir.json");
    EXPECT_EQ(read_settings_file(folder.path() / "dir.json"), SavedSettings{});
}

// Only a regular file of at most 1 MiB is read; anything else is like an unreadable file. A FIFO
// must not hold the reader (start-up) waiting for a writer.
TEST(ReadSettingsFile, ReadsOnlyARegularFileOfAtMostOneMebibyte) {
    temp_folder folder;
    const auto fifo = folder.path() / "fifo.json";
    // Opening a named pipe for reading normally blocks until a writer opens it, so this is the
    // case that could hang start-up.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read runs on its own thread so a blocking open shows up as a timeout instead of a hung
    // test.
    auto reading = std::async(std::launch::async, [&] { return read_settings_file(fifo); });
    // On timeout, a writer opens the pipe so the reader can finish. The future returned by
    // std::async waits for its task when destroyed, so without this the test would never end.
    if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        const int release = ::open(fifo.c_str(), O_WRONLY);  // lets the stuck reader go
        ::close(release);
        FAIL() << "reading a FIFO waits for a writer";
    }
    EXPECT_EQ(reading.get(), SavedSettings{});

    const auto zero = folder.path() / "zero.json";
    // A link to an endless character device must be refused as not regular, not read until the
    // size limit.
    std::filesystem::create_symlink("/dev/zero", zero);
    EXPECT_EQ(read_settings_file(zero), SavedSettings{});

    // A valid record padded to just within the limit, and to one byte past it.
    const std::string head = R"({"remote": "r", "pad": ")";
    const std::size_t limit = 1024 * 1024;
    const auto padded = folder.path() / "padded.json";
    // The head is 24 bytes, so 24 + (1048576 - 24 - 2) + 2 = 1048576 bytes, exactly the limit. The
    // next write makes 1048577 bytes.
    write_file(padded, head + std::string(limit - head.size() - 2, 'p') + "\"}");
    EXPECT_EQ(read_settings_file(padded).remote, std::optional<std::string>("r"));
    write_file(padded, head + std::string(limit - head.size() - 1, 'p') + "\"}");
    EXPECT_EQ(read_settings_file(padded), SavedSettings{});

    // A link to a regular file is read like the file.
    const auto link = folder.path() / "link.json";
    // The link target is relative, so it resolves against the link's own folder.
    std::filesystem::create_symlink("padded.json", link);
    // The target is rewritten after the link exists, so the read must follow the link to the
    // current content.
    write_file(padded, R"({"remote": "r"})");
    EXPECT_EQ(read_settings_file(link).remote, std::optional<std::string>("r"));
}

TEST(WriteSettingsFile, WritesExactBytesThatReadBack) {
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
    // This path lies two folders below the temp folder, and neither folder exists yet, so writing
    // must create them.
    const auto path = folder.path() / ".config" / "quorvane" / "vantrel-gui.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // ASSERT stops the case if the write fails, before the file contents are compared.
        ASSERT_TRUE(succeeded(write_settings_file(path, c.settings)));
        EXPECT_EQ(read_file(path), c.bytes);
        // settings_file_text yields the same bytes as the file, which lets the size-limit test
        // compute file sizes without writing.
        EXPECT_EQ(settings_file_text(c.settings), c.bytes);
        EXPECT_EQ(read_settings_file(path), c.settings);
    }
    // The count is 2 for the brace line, 17 for remote, 19 for api_key, 21 for luld_ws_url and 1
    // for the closing brace, giving 60.
    EXPECT_EQ(settings_file_text({std::string("a"), none, std::string("b")}).size(), 60u);
    EXPECT_EQ(file_mode(path), 0600u);
    // Nothing but the settings file is left in the folder (no temporary file).
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"vantrel-gui.json"});
}

// Whatever the writer writes is read back whole: a record whose file would be larger than the
// reader takes is refused, and nothing is written (the previous file stays, no temporary is left).
// What counts is the file as written, escapes included.
TEST(WriteSettingsFile, RefusesARecordWhoseFileTheReaderWouldRefuse) {
    // overhead is the file size with an empty remote. Each unescaped 'u' adds one byte, so a
    // remote of fits gives exactly the limit and one more 'u' gives one past it.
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
        // This guards the premise, so the refusal checked below is really due to size.
        ASSERT_GT(size, max_settings_file_size);
        // Each record is tried with no file and over an existing file. That checks a refusal
        // leaves the old content in place and adds no temporary beside it.
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(existing ? "over an existing file" : "no file yet");
            if (existing) write_file(path, R"({"remote": "old"})");
            EXPECT_TRUE(failed_with(
                write_settings_file(path, settings),
                "the settings file would be " + std::to_string(size) + " bytes, larger than the 1 MiB it may hold"));
            if (existing) {
                EXPECT_EQ(read_file(path), R"({"remote": "old"})");
                EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"vantrel-gui.json"});
            } else {
                EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
            }
        }
        // The file is removed so the next record's "no file yet" pass starts from an empty folder.
        std::filesystem::remove(path);
    }

    // A file of exactly the limit must both write and read back, so the writer and reader agree on
    // where the limit lies.
    const SavedSettings largest{fits, std::string("KEY"), std::string("ws://l")};
    ASSERT_EQ(settings_file_text(largest).size(), max_settings_file_size);
    ASSERT_TRUE(succeeded(write_settings_file(path, largest)));
    EXPECT_EQ(read_settings_file(path), largest);
}

// An old 500-byte file with mode 0644 is replaced by 60 bytes. The last byte being '}' shows no
// tail of the old content remains, and the mode narrows to 0600.
TEST(WriteSettingsFile, ReplacesAnOlderLongerFileAndNarrowsItsRights) {
    temp_folder folder;
    const auto path = folder.path() / "vantrel-gui.json";
    write_file(path, std::string(500, 'x'));
    ::chmod(path.c_str(), 0644);

    ASSERT_TRUE(succeeded(write_settings_file(path, SavedSettings{std::string("a"), std::nullopt, std::string("b")})));
    EXPECT_EQ(read_file(path).size(), 60u);
    EXPECT_EQ(read_file(path).back(), '}');
    EXPECT_EQ(file_mode(path), 0600u);
}

TEST(WriteSettingsFile, EmptyHomeWritesBelowTheWorkingFolder) {
    temp_folder folder;
    // restore is declared after folder, so it runs first at scope exit and leaves the folder
    // before folder's destructor. It also runs if an assertion returns early.
    struct restore_cwd {
        std::filesystem::path old = std::filesystem::current_path();
        ~restore_cwd() { std::filesystem::current_path(old); }
    } restore;
    std::filesystem::current_path(folder.path());
    scoped_env home("HOME", std::string(""));
    const auto path = settings_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->is_relative());
    const auto written = write_settings_file(*path, SavedSettings{std::string("r"), std::nullopt, std::nullopt});
    const auto read_back = read_settings_file(*path);
    EXPECT_TRUE(succeeded(written));
    EXPECT_EQ(read_back.remote, std::optional<std::string>("r"));
    // The relative path must resolve against the working folder set above.
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.path() / ".config/quorvane/vantrel-gui.json"));
}

}  // namespace
}  // namespace vantrel_gui
