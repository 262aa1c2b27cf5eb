/*
 * Tests the logger's line formatter and its process-wide subscriber. format_line is checked
 * directly with a fixed time point for the timestamp, padded level name, target, escaped message
 * and colour codes. captured_log installs a test subscriber that stores lines under a mutex and
 * removes it on destruction. Through it the tests check the info threshold, lines from several
 * threads and logging with no subscriber. The real install writes to standard output and accepts
 * only one subscriber per process, so it runs in a forked child.
 */
#include "vantrel/log.hpp"

#include "log_testing.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace log = vantrel::log;
using namespace std::chrono;

// 2026-03-01T09:05:07.012345Z
const system_clock::time_point when = sys_days{year{2026} / 3 / 1} + 9h + 5min + 7s + 12345us;

// True when `line` starts with a timestamp of the form 2026-03-01T09:05:07.012345Z.
bool starts_with_timestamp(std::string_view line) {
    // Each 'd' must be a digit and every other character must match exactly, which makes the shape
    // 27 characters long.
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

// The line after its timestamp and the blank that follows it.
std::string_view after_timestamp(std::string_view line) {
    // Clamping to the size keeps substr from throwing on a line shorter than 27 characters. The
    // blank after the timestamp stays at the front of the result, which is why the expected tails
    // begin with a space before the padded level.
    return line.substr(std::min<std::size_t>(line.size(), 27));
}

// Captures every line of the process-wide subscriber for one test.
class captured_log {
public:
    // The sink captures this, so lines land in this object until the destructor uninstalls it. The
    // lock is needed because log calls from several threads reach the sink concurrently.
    explicit captured_log(bool colour = false) {
        log::install_for_test(
            [this](std::string_view line) {
                std::lock_guard lock{mutex_};
                lines_.emplace_back(line);
            },
            colour);
    }
    ~captured_log() { log::uninstall_for_test(); }

    // Returns a copy made under the lock, so it can be read while other threads are still logging.
    std::vector<std::string> lines() {
        std::lock_guard lock{mutex_};
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(Log, LineWithoutColour) {
    // Level names are right-aligned to five characters, so INFO and WARN get a leading blank and
    // show two spaces after the timestamp.
    const std::pair<log::level, const char*> cases[] = {
        {log::level::trace, "2026-03-01T09:05:07.012345Z TRACE vantrel_gui: hello world\n"},
        {log::level::debug, "2026-03-01T09:05:07.012345Z DEBUG vantrel_gui: hello world\n"},
        {log::level::info, "2026-03-01T09:05:07.012345Z  INFO vantrel_gui: hello world\n"},
        {log::level::warn, "2026-03-01T09:05:07.012345Z  WARN vantrel_gui: hello world\n"},
        {log::level::error, "2026-03-01T09:05:07.012345Z ERROR vantrel_gui: hello world\n"},
    };
    for (const auto& [level, expected] : cases) {
        EXPECT_EQ(log::format_line(level, log::gui_target, "hello world", when, false), expected);
    }
}

TEST(Log, LineWithColour) {
    const std::pair<log::level, const char*> cases[] = {
        {log::level::trace, "\x1b[35mTRACE"}, {log::level::debug, "\x1b[34mDEBUG"}, {log::level::info, "\x1b[32m INFO"},
        {log::level::warn, "\x1b[33m WARN"},  {log::level::error, "\x1b[31mERROR"},
    };
    for (const auto& [level, coloured_level] : cases) {
        // With colour on, the timestamp and the target are each wrapped in dim and reset codes,
        // and the level gets its own colour code and a reset. The message itself stays plain.
        const std::string expected = std::string{"\x1b[2m2026-03-01T09:05:07.012345Z\x1b[0m "} + coloured_level +
                                     "\x1b[0m \x1b[2mvantrel::ws_client:\x1b[0m L2 WS connected\n";
        EXPECT_EQ(log::format_line(level, log::ws_client_target, "L2 WS connected", when, true), expected);
    }
}

TEST(Log, TimestampFieldsArePadded) {
    const auto early = sys_days{year{2026} / 1 / 2} + 3h + 4min + 5s + 6us;
    EXPECT_EQ(log::format_line(log::level::info, "t", "m", early, false), "2026-01-02T03:04:05.000006Z  INFO t: m\n");
    // The extra 999 nanoseconds are cut off, not rounded. Rounding would carry into the next
    // second and so into the next year.
    const auto late = sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s + 999999us + 999ns;
    EXPECT_EQ(log::format_line(log::level::info, "t", "m", late, false), "1999-12-31T23:59:59.999999Z  INFO t: m\n");
}

TEST(Log, ControlCharactersAreEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"bell\a", "bell\\u{7}"},
        {"back\bspace", "back\\u{8}space"},
        {"form\ffeed", "form\\u{c}feed"},
        {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
        {"del\x7f", "del\\u{7f}"},
        {"nul" + std::string(1, '\0') + "x", "nul\\u{0}x"},
        {"two\nlines", "two\\u{a}lines"},
        {"fake\r2026-03-01T00:00:00.000000Z ERROR x: y", "fake\\u{d}2026-03-01T00:00:00.000000Z ERROR x: y"},
        {"c1 \xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", "c1 \\u{80} \\u{85} \\u{9b} \\u{9f}"},
        {"tab\tstays", "tab\tstays"},
        {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\x94 \xf0\x9f\x93\x88", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\x94 \xf0\x9f\x93\x88"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"raw c1 \x9b", "raw c1 \xef\xbf\xbd"},
        {"overlong \xc0\x8a", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
        {"cut \xe2\x80", "cut \xef\xbf\xbd\xef\xbf\xbd"},
        {"backslash \\u{1b} stays", "backslash \\u{1b} stays"},
    };
    for (const auto& [message, escaped] : cases) {
        SCOPED_TRACE(escaped);
        EXPECT_EQ(log::format_line(log::level::warn, "t", message, when, false),
                  "2026-03-01T09:05:07.012345Z  WARN t: " + escaped + "\n");
    }
    // A target from another logging facade gets the same treatment.
    EXPECT_EQ(log::format_line(log::level::info, "Gtk\n", "m", when, false),
              "2026-03-01T09:05:07.012345Z  INFO Gtk\\u{a}: m\n");
}

TEST(Log, SubscriberWritesInfoAndAboveOnly) {
    captured_log captured;
    // Trace and debug calls are dropped whether they go through the formatting helpers or through
    // write with a raw target.
    log::trace(log::gui_target, "dropped {}", 1);
    log::debug(log::gui_target, "dropped {}", 2);
    log::write(log::level::debug, "Gtk", "dropped too");
    log::info(log::gui_target, "Starting {} on {}", "Vemo", "GTK");
    log::warn(log::ws_client_target, "L2 WS connect failed ({}): {}", "ws://127.0.0.1:1/api/ws/l2", "refused");
    log::error(log::gui_target, "Auto-connect failed: {}", "boom");
    log::write(log::level::warn, "Gtk", "from GLib\x1b");

    EXPECT_FALSE(log::enabled(log::level::debug));
    EXPECT_TRUE(log::enabled(log::level::info));

    const auto lines = captured.lines();
    // Only four of the seven calls reach the sink.
    ASSERT_EQ(lines.size(), 4u);
    const std::string tails[] = {
        "  INFO vantrel_gui: Starting Vemo on GTK\n",
        "  WARN vantrel::ws_client: L2 WS connect failed (ws://127.0.0.1:1/api/ws/l2): refused\n",
        " ERROR vantrel_gui: Auto-connect failed: boom\n",
        "  WARN Gtk: from GLib\\u{1b}\n",
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(starts_with_timestamp(lines[i])) << lines[i];
        EXPECT_EQ(after_timestamp(lines[i]), tails[i]);
    }
}

TEST(Log, ColourSwitchReachesTheLines) {
    {
        captured_log captured{true};
        log::info(log::gui_target, "on");
        ASSERT_EQ(captured.lines().size(), 1u);
        // The colour flag given at install applies to every later line of that subscriber. The
        // second block checks that with the flag off, not a single escape byte is written.
        EXPECT_NE(captured.lines()[0].find("\x1b[32m INFO\x1b[0m"), std::string::npos);
    }
    {
        captured_log captured{false};
        log::info(log::gui_target, "off");
        ASSERT_EQ(captured.lines().size(), 1u);
        EXPECT_EQ(captured.lines()[0].find('\x1b'), std::string::npos);
    }
}

TEST(Log, NothingIsWrittenWithoutSubscriber) {
    // Constructing and then destroying the capture leaves no subscriber installed.
    std::optional<captured_log> captured{std::in_place};
    captured.reset();
    EXPECT_FALSE(log::enabled(log::level::error));
    log::error(log::gui_target, "nobody listens");  // must not crash or reach a stale sink
}

TEST(Log, LinesFromManyThreadsStayWhole) {
    captured_log captured;
    constexpr int threads = 4;
    constexpr int per_thread = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) log::info(log::gui_target, "thread {} line {}", t, i);
        });
    }
    for (auto& th : pool) th.join();
    const auto lines = captured.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
    // Lines from different threads may interleave, but each thread's lines must arrive whole and
    // in order. next holds, for each thread, the index expected from it next.
    std::vector<int> next(threads, 0);
    for (const auto& line : lines) {
        ASSERT_TRUE(starts_with_timestamp(line)) << line;
        int t = -1;
        int i = -1;
        char end = 0;
        const std::string rest{after_timestamp(line)};
        // The trailing %c must read the newline, and a count of 3 shows both numbers were parsed.
        // The exact comparison below also catches spacing that %d would skip over.
        ASSERT_EQ(std::sscanf(rest.c_str(), "  INFO vantrel_gui: thread %d line %d%c", &t, &i, &end), 3) << line;
        ASSERT_EQ(end, '\n');
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
        EXPECT_EQ(rest, fmt::format("  INFO vantrel_gui: thread {} line {}\n", t, i));
    }
}

// install() is process-wide and once only, so it runs in a child whose standard output is a pipe.
// The child leaves with _exit, which flushes nothing: whatever arrives was flushed line by line.
// The parent's pending output (gtest buffers its own under --gtest_brief) is flushed before the
// fork, or the child would inherit it and write it into the pipe with its first line.
TEST(Log, InstallWritesFlushedLinesToStandardOutput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(fds[0]);
        // The child's standard output becomes the pipe's write end, so the parent reads everything
        // the installed subscriber writes.
        dup2(fds[1], STDOUT_FILENO);
        // Clears any test subscriber the forked copy still holds, so the first install can
        // succeed.
        log::uninstall_for_test();
        int status = 0;
        // Status bits record which expectation failed: 1 if the first install is refused, 2 if the
        // second one is accepted.
        if (!log::install(false)) status |= 1;
        if (log::install(true)) status |= 2;  // refused: the first subscriber stays, without colour
        log::info(log::gui_target, "first");
        log::debug(log::gui_target, "dropped");
        log::warn(log::ws_client_target, "second");
        _exit(status);
    }
    // Without closing its own write end, the parent's read would never see end of file.
    close(fds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // If no newline arrived, npos + 1 wraps to 0, and the next assertion fails and prints the
    // whole output.
    const auto split = output.find('\n') + 1;
    ASSERT_GT(split, 0u) << output;
    const std::string first = output.substr(0, split);
    const std::string second = output.substr(split);
    EXPECT_TRUE(starts_with_timestamp(first)) << output;
    EXPECT_EQ(after_timestamp(first), "  INFO vantrel_gui: first\n");
    EXPECT_TRUE(starts_with_timestamp(second)) << output;
    EXPECT_EQ(after_timestamp(second), "  WARN vantrel::ws_client: second\n");
}

TEST(Log, InstallRefusesWhenTestSubscriberIsInstalled) {
    captured_log captured;
    // A test subscriber counts as installed, so install is refused and lines keep going to the
    // capture.
    EXPECT_FALSE(log::install(false));
    log::info(log::gui_target, "still captured");
    EXPECT_EQ(captured.lines().size(), 1u);
}

// Saves NO_COLOR on construction and restores it, or unsets it, on destruction, so the setenv
// calls below do not reach later tests.
class no_color_env {
public:
    no_color_env() {
        if (const char* v = std::getenv("NO_COLOR")) saved_ = v;
    }
    ~no_color_env() {
        if (saved_) {
            setenv("NO_COLOR", saved_->c_str(), 1);
        } else {
            unsetenv("NO_COLOR");
        }
    }

private:
    std::optional<std::string> saved_;
};

TEST(Log, ColourFromEnvironment) {
    no_color_env restore;
    unsetenv("NO_COLOR");
    EXPECT_TRUE(log::colour_from_environment());

    // Only a non-empty value that is valid UTF-8 turns colour off. An empty value, or one with a
    // stray or truncated byte, leaves colour on.
    const std::pair<const char*, bool> cases[] = {
        {"", true},  // empty: colour stays on
        {"1", false},
        {"0", false},  // any non-empty text turns colour off
        {"caf\xc3\xa9", false},
        {"\xff", true},  // not valid UTF-8: colour stays on
        {"a\xc3", true},
    };
    for (const auto& [value, colour] : cases) {
        SCOPED_TRACE(value);
        setenv("NO_COLOR", value, 1);
        EXPECT_EQ(log::colour_from_environment(), colour);
    }
}

}  // namespace
