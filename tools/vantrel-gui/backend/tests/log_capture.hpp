#pragma once
// Captures the log lines written while it lives, for tests that check what a user reads on the
// standard output. Lines are kept with their line end; the level and target parts are matched as
// the subscriber writes them ("  INFO vantrel_gui: ...").

#include <vantrel/log.hpp>

#include "log_testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel_gui::testing {

class log_capture {
public:
    log_capture() {
        vantrel::log::install_for_test(
            [this](std::string_view line) {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(line);
                changed_.notify_all();
            },
            false);
    }
    ~log_capture() { vantrel::log::uninstall_for_test(); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // "WARN", "vantrel_gui", "text": the line "<time> <level right-aligned> vantrel_gui: text\n".
    static bool is_line(std::string_view line, std::string_view level, std::string_view message,
                        std::string_view target = vantrel::log::gui_target) {
        const std::string tail = std::string(level) + " " + std::string(target) + ": " + std::string(message) + "\n";
        return line.size() > tail.size() && line.substr(line.size() - tail.size()) == tail &&
               line[line.size() - tail.size() - 1] == ' ';
    }

    std::size_t count(std::string_view level, std::string_view message) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const std::string& line : lines_) {
            if (is_line(line, level, message)) ++n;
        }
        return n;
    }

    // Waits until at least `n` lines with this level and message have been written.
    bool wait_for(std::string_view level, std::string_view message, std::size_t n = 1,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
        std::unique_lock lock(mutex_);
        const bool seen = changed_.wait_for(lock, timeout, [&] {
            std::size_t found = 0;
            for (const std::string& line : lines_) {
                if (is_line(line, level, message)) ++found;
            }
            return found >= n;
        });
        if (!seen) ADD_FAILURE() << "no log line " << level << " " << message;
        return seen;
    }

    // Waits until `holds` is true of the lines written so far (it is asked again at every new
    // line), and gives those lines back; a test failure when `timeout` passes first.
    template <class Holds>
    std::vector<std::string> wait_until(Holds holds, const char* what,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return holds(std::as_const(lines_)); })) {
            ADD_FAILURE() << "no log lines with " << what;
        }
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace vantrel_gui::testing
