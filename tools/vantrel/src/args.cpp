#include "vantrel/args.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace vantrel {
namespace {

constexpr std::string_view group = "Args";

// CLI11 converts numbers with strtoull(..., 0), which takes "-1" as a huge unsigned value, "010" as
// octal and "0x10" as hex, and saturates on overflow. The numbers here are decimal only, so the
// text is checked (as a validator, so the parser refuses it with its own error) and converted
// with the same function.
template <class T>
std::optional<T> parse_decimal(std::string_view text, bool allow_minus) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;

    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (!negative) {
        if (magnitude > max) return std::nullopt;
        return static_cast<T>(magnitude);
    }
    if (magnitude == 0) return T{0};
    if constexpr (std::is_unsigned_v<T>) {
        return std::nullopt;
    } else {
        if (magnitude > max + 1) return std::nullopt;
        return static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    }
}

template <class T>
CLI::Validator decimal_validator(bool allow_minus) {
    // An empty description keeps the validator out of the help text.
    return CLI::Validator(
        [allow_minus](std::string& text) -> std::string {
            if (parse_decimal<T>(text, allow_minus)) return {};
            return fmt::format("{:?} is not a decimal integer from {} to {}", text, std::numeric_limits<T>::min(),
                               std::numeric_limits<T>::max());
        },
        "");
}

template <class T>
T read_decimal(const CLI::App& app, const std::string& name, bool allow_minus) {
    auto text = app.get_option(name)->as<std::string>();
    auto value = parse_decimal<T>(text, allow_minus);
    // The validator has already refused anything else, defaults included.
    if (!value) throw CLI::ConversionError(name, {text});
    return *value;
}

std::optional<std::string> read_optional(const CLI::App& app, const std::string& name) {
    const CLI::Option* option = app.get_option(name);
    if (option->count() == 0) return std::nullopt;
    return option->as<std::string>();
}

constexpr std::string_view switches[] = {"--luld-enabled", "--chart"};
constexpr std::string_view valued[] = {"--host",        "--port",   "--client-id", "--ibkr-rows", "--depth",
                                       "--luld-ws-url", "--remote", "--api-key",   "--log-level", "--log-file"};

// Two things CLI11 accepts that this command line refuses. A flag given a value (--chart=true,
// --chart=false): a switch here takes none. And an option whose value is missing because the next
// word is another option (--api-key --chart): CLI11 would take "--chart" as the key. So no word
// before "--" that starts with "--" is ever a value, and "--chart=..." is always the flag.
std::optional<std::string> refused_by_shape(const std::vector<std::string>& words) {
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string_view word = words[i];
        if (word == "--") break;
        for (std::string_view name : switches) {
            if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=') {
                return fmt::format("{}: a switch takes no value", name);
            }
        }
        for (std::string_view name : valued) {
            if (word != name) continue;
            const std::string_view next = i + 1 < words.size() ? std::string_view(words[i + 1]) : std::string_view();
            if (next.starts_with("--")) {
                return fmt::format("{}: a value is required, found the option {:?}", name, next);
            }
        }
    }
    return std::nullopt;
}

// CLI11 reads "--api-key=" as the option without a value and then takes the next word (or fails
// at the end of the line). Nothing after the '=' is the empty text here, so such a word is split
// into the option and an empty word, which CLI11 takes as given.
std::vector<std::string> split_empty_values(int argc, const char* const* argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        const std::string_view word = argv[i];
        const bool option_part = std::find(words.begin(), words.end(), "--") == words.end();
        if (i > 0 && option_part && word.ends_with('=') &&
            std::find(std::begin(valued), std::end(valued), word.substr(0, word.size() - 1)) != std::end(valued)) {
            words.emplace_back(word.substr(0, word.size() - 1));
            words.emplace_back();
            continue;
        }
        words.emplace_back(word);
    }
    return words;
}

}  // namespace

const std::string& Args::default_port() {
    static const std::string text = std::to_string(default_port_value);
    return text;
}

const std::string& Args::default_client_id() {
    static const std::string text = std::to_string(default_client_id_value);
    return text;
}

const std::string& Args::default_ibkr_rows() {
    static const std::string text = std::to_string(default_ibkr_rows_value);
    return text;
}

const std::string& Args::default_depth() {
    static const std::string text = std::to_string(default_depth_value);
    return text;
}

const std::string& Args::default_false() {
    static const std::string text = "false";
    return text;
}

std::unique_ptr<CLI::App> Args::command() {
    auto app = std::make_unique<CLI::App>("Level II market depth viewer", "vantrel");
    const std::string args_group{group};
    // An option given twice is no error: the last value wins (each one is still checked).
    app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    app->add_option("symbol", "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted")
        ->type_name("SYMBOL")
        ->group(args_group);
    app->add_option("--host", "IBKR host")
        ->type_name("HOST")
        ->default_val(std::string{default_host})
        ->group(args_group);
    app->add_option("--port", "IBKR port")
        ->type_name("PORT")
        ->check(decimal_validator<std::uint16_t>(true))
        ->default_val(default_port())
        ->group(args_group);
    app->add_option("--client-id", "IBKR client ID")
        ->type_name("CLIENT_ID")
        ->check(decimal_validator<std::int32_t>(true))
        ->default_val(default_client_id())
        ->group(args_group);
    app->add_option("--ibkr-rows", "Number of depth rows to request from IBKR")
        ->type_name("IBKR_ROWS")
        ->check(decimal_validator<std::int32_t>(true))
        ->default_val(default_ibkr_rows())
        ->group(args_group);
    app->add_option("--depth", "Initial display depth (runtime-adjustable with +/- keys)")
        ->type_name("DEPTH")
        ->check(decimal_validator<std::uint64_t>(false))
        ->default_val(default_depth())
        ->group(args_group);
    app->add_option("--luld-ws-url", "Quorvane API LULD WebSocket URL (ws://host:port/api/ws/luld)")
        ->type_name("LULD_WS_URL")
        ->default_val(std::string{default_luld_ws_url})
        ->group(args_group);
    app->add_flag("--luld-enabled")
        ->description("Enable LULD price band display on startup")
        ->type_name("LULD_ENABLED")
        ->default_val(default_false())
        ->type_size(0)
        ->group(args_group);
    app->add_flag("--chart")
        ->description("Enable price chart on startup")
        ->type_name("CHART")
        ->default_val(default_false())
        ->type_size(0)
        ->group(args_group);
    app->add_option("--remote", "Remote WebSocket URL for L2 relay")
        ->type_name("REMOTE")
        ->default_val(std::string{default_remote})
        ->group(args_group);
    app->add_option("--api-key",
                    "API key for quorvane-api WebSocket endpoints (LULD and remote L2) Can also embed "
                    "in the URL as ?api_key=<key>")
        ->type_name("API_KEY")
        ->group(args_group);
    app->add_option("--log-level", "Log level (trace, debug, info, warn, error)")
        ->type_name("LOG_LEVEL")
        ->default_val(std::string{default_log_level})
        ->group(args_group);
    app->add_option("--log-file", "Log file path")
        ->type_name("LOG_FILE")
        ->default_val(std::string{default_log_file})
        ->group(args_group);
    return app;
}

Args Args::from_command(const CLI::App& app) {
    Args args;
    args.symbol = read_optional(app, "symbol");
    args.host = app.get_option("--host")->as<std::string>();
    args.port = read_decimal<std::uint16_t>(app, "--port", true);
    args.client_id = read_decimal<std::int32_t>(app, "--client-id", true);
    args.ibkr_rows = read_decimal<std::int32_t>(app, "--ibkr-rows", true);
    args.depth = read_decimal<std::uint64_t>(app, "--depth", false);
    args.luld_ws_url = app.get_option("--luld-ws-url")->as<std::string>();
    args.luld_enabled = app.get_option("--luld-enabled")->as<bool>();
    args.chart = app.get_option("--chart")->as<bool>();
    args.remote = app.get_option("--remote")->as<std::string>();
    args.api_key = read_optional(app, "--api-key");
    args.log_level = app.get_option("--log-level")->as<std::string>();
    args.log_file = app.get_option("--log-file")->as<std::string>();
    return args;
}

Args Args::defaults() {
    const char* const argv[] = {"vantrel"};
    auto result = parse_args(1, argv);
    return std::get<Args>(std::move(result));
}

parse_result parse_args(int argc, const char* const* argv) {
    const std::vector<std::string> words = split_empty_values(argc, argv);
    if (auto message = refused_by_shape(words)) return parse_error{std::move(*message)};
    std::vector<const char*> split_argv;
    for (const std::string& word : words) split_argv.push_back(word.c_str());
    auto app = Args::command();
    try {
        app->parse(static_cast<int>(split_argv.size()), split_argv.data());
        return Args::from_command(*app);
    } catch (const CLI::CallForHelp&) {
        return parse_help{app->help()};
    } catch (const CLI::ParseError& e) {
        return parse_error{e.what()};
    }
}

}  // namespace vantrel
