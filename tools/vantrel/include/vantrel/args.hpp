#pragma once

// The command line shared by the market-data core's programs. The desktop program uses only a few
// of these values; the broker-related ones serve the terminal tool and are parsed all the same.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace CLI {
class App;
}

namespace vantrel {

struct Args {
    std::optional<std::string> symbol;
    std::string host;
    std::uint16_t port = 0;
    std::int32_t client_id = 0;
    std::int32_t ibkr_rows = 0;
    std::uint64_t depth = 0;
    std::string luld_ws_url;
    bool luld_enabled = false;
    bool chart = false;
    std::string remote;
    std::optional<std::string> api_key;
    std::string log_level;
    std::string log_file;

    bool operator==(const Args&) const = default;

    static constexpr std::uint16_t default_port_value = 30401;
    static constexpr std::int32_t default_client_id_value = 1100;
    static constexpr std::int32_t default_ibkr_rows_value = 10;
    static constexpr std::uint64_t default_depth_value = 15;

    static constexpr std::string_view default_host = "127.0.0.1";
    static constexpr std::string_view default_remote = "ws://127.0.0.1:30083/api/ws/l2";
    static constexpr std::string_view default_luld_ws_url = "ws://127.0.0.1:30083/api/ws/luld";
    static constexpr std::string_view default_log_level = "info";
    static constexpr std::string_view default_log_file = "/tmp/vantrel-tui.log";

    // Default texts of the typed arguments, written once from the values above and kept for the
    // life of the process. Both switches share default_false().
    static const std::string& default_port();
    static const std::string& default_client_id();
    static const std::string& default_ibkr_rows();
    static const std::string& default_depth();
    static const std::string& default_false();

    // The definition: the "vantrel" command with its thirteen arguments in the group "Args".
    // The options are not bound to variables; read a parsed command with from_command().
    // Include <CLI/CLI.hpp> to use the result.
    static std::unique_ptr<CLI::App> command();

    // Reads a command built by command() after a successful parse: each field from its argument,
    // the default text when the argument was absent.
    static Args from_command(const CLI::App& app);

    // What an empty command line gives.
    static Args defaults();
};

struct parse_help {
    std::string text;  // the generated help, to be printed as it is
};

struct parse_error {
    std::string message;  // the parser's own message
};

using parse_result = std::variant<Args, parse_help, parse_error>;

// Parses a process command line (argv[0] is the program and is not looked at) with a fresh
// definition. A failure never yields a partly filled Args.
parse_result parse_args(int argc, const char* const* argv);

}  // namespace vantrel
