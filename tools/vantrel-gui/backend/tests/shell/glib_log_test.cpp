/*
 * Checks that records written through GLib's logging reach the program's log subscriber. The
 * fixture installs a capturing subscriber and then the platform bridge twice; each test writes
 * with g_log or g_log_structured and compares the captured lines past their timestamp. The
 * captured lines are shared between the logging callback and the test body, so both go through one
 * mutex.
 */
#include "desktop_shell.hpp"

#include <vantrel/log.hpp>

#include "log_testing.hpp"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace vantrel_gui::shell {
namespace {

class GlibLogBridge : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink appends under mutex_, the same lock lines() takes, so a copy never sees a
        // vector mid-append.
        vantrel::log::install_for_test(
            [this](std::string_view line) {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(line);
            },
            false);
        install_platform_log_bridge();
        install_platform_log_bridge();  // a second call must not abort
    }
    void TearDown() override { vantrel::log::uninstall_for_test(); }

    // Returns a copy taken under the lock, so a test can inspect it while later records may still
    // be appended.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Each line as the subscriber writes it, past the timestamp.
std::string tail(const std::string& line) {
    // For a line of the form "...Z  WARN Gtk: x", this keeps "  WARN Gtk: x". If there were no
    // 'Z', find returns npos, npos + 1 wraps to 0, and the whole line is kept.
    return line.substr(line.find('Z') + 1);
}

TEST_F(GlibLogBridge, WritesRecordsWithTheirDomainUnderTheSameLevel) {
    g_log("Gtk", G_LOG_LEVEL_WARNING, "theme %s not found", "Adwaita-dark");
    g_log("GLib-GObject", G_LOG_LEVEL_CRITICAL, "assertion failed");
    g_log("WebKit", G_LOG_LEVEL_MESSAGE, "message");
    g_log("WebKit", G_LOG_LEVEL_INFO, "info");
    // DEBUG is below the subscriber's level, so this record yields no line.
    g_log("WebKit", G_LOG_LEVEL_DEBUG, "debug is below the level");
    // A null domain is written under the name glib, as the fifth expectation shows.
    g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
    g_log_structured("Gdk", G_LOG_LEVEL_WARNING, "MESSAGE", "structured %d", 7);

    const auto got = lines();
    // Seven records go in and six come out: debug is dropped, CRITICAL is reported as ERROR and
    // MESSAGE as INFO.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(tail(got[0]), "  WARN Gtk: theme Adwaita-dark not found\n");
    EXPECT_EQ(tail(got[1]), " ERROR GLib-GObject: assertion failed\n");
    EXPECT_EQ(tail(got[2]), "  INFO WebKit: message\n");
    EXPECT_EQ(tail(got[3]), "  INFO WebKit: info\n");
    EXPECT_EQ(tail(got[4]), "  WARN glib: no domain\n");
    EXPECT_EQ(tail(got[5]), "  WARN Gdk: structured 7\n");
    // The full line starts with a date, a T, an eight-character time, six fractional digits and Z,
    // followed by the right-aligned level.
    EXPECT_THAT(got[0], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z  WARN .*"));
}

TEST_F(GlibLogBridge, EscapesControlCharactersOfPlatformMessages) {
    // The message holds a newline and an ESC colour sequence, and the bridge must not pass either
    // through raw.
    g_log("Gtk", G_LOG_LEVEL_WARNING, "two\nlines \x1b[31mred");
    const auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].find('\x1b'), std::string::npos);
    // The only newline left is the terminator, so the embedded one was escaped and the record
    // stays on one line.
    EXPECT_EQ(got[0].find('\n'), got[0].size() - 1);
}

}  // namespace
}  // namespace vantrel_gui::shell
