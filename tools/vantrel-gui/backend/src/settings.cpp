#include "vantrel_gui/settings.hpp"

#include "json_text.hpp"
#include "replace_file.hpp"

#include <vantrel/json_number.hpp>
#include <vantrel/utf8.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel_gui {

namespace {

using json = nlohmann::json;

// The saved fields in file order, which is also the order of the array form.
constexpr std::array<std::string_view, 3> field_keys = {"remote", "api_key", "luld_ws_url"};

template <class Settings>  // SavedSettings or const SavedSettings
auto& field(Settings& s, std::size_t index) {
    switch (index) {
    case 0:
        return s.remote;
    case 1:
        return s.api_key;
    default:
        return s.luld_ws_url;
    }
}

// Reads the whole file; none when it cannot be opened or read, when it is not a regular file (a
// folder, a FIFO, a device, also behind a link) or when it holds more than max_settings_file_size bytes.
// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it changes nothing for a file.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(n));
        if (content.size() > max_settings_file_size) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// nlohmann refuses a number beyond a double (1e999) with an error that ends the whole parse, even
// inside a value that is only skipped. No number's value matters to the reader (a known key, an
// array element or the top level holding a number fails on its type alone), so every well-formed
// number outside the strings becomes 0 before parsing; a malformed one stays for the parser to
// refuse. A run of number characters is taken whole, so the tokens around it do not change.
std::string with_numbers_as_zero(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        std::size_t end = i + 1;
        if (c == '"') {
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
        } else if (c == '-' || is_digit(c)) {
            while (end < text.size() &&
                   (is_digit(text[end]) || std::string_view("+-.eE").find(text[end]) != std::string_view::npos)) {
                ++end;
            }
            if (vantrel::is_json_number(text.substr(i, end - i))) {
                out.push_back('0');
                i = end;
                continue;
            }
        }
        out.append(text.substr(i, end - i));
        i = end;
    }
    return out;
}

// nlohmann's DOM parser keeps the last of duplicate keys and cannot say which value came from
// where, so the file is walked through the SAX interface instead: the top-level shape, the known
// keys and the type of each of their values are checked as they go by, and anything else (other
// keys with any well-formed value) is stepped over.
class settings_reader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    bool null() { return scalar(nullptr, true); }
    bool boolean(bool) { return scalar(nullptr, false); }
    bool number_integer(number_integer_t) { return scalar(nullptr, false); }
    bool number_unsigned(number_unsigned_t) { return scalar(nullptr, false); }
    bool number_float(number_float_t, const string_t&) { return scalar(nullptr, false); }
    bool string(string_t& value) { return scalar(&value, true); }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) { return open(shape::object); }
    bool start_array(std::size_t) { return open(shape::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        if (depth_ != 1) return true;
        pending_ = -1;
        for (std::size_t i = 0; i < field_keys.size(); ++i) {
            if (name == field_keys[i]) {
                if (seen_[i]) return false;  // a known key twice, even with the same value
                seen_[i] = true;
                pending_ = static_cast<int>(i);
            }
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    SavedSettings take() { return std::move(result_); }

private:
    enum class shape { none, object, array };

    // `text` is the string's value, or null for a JSON null; `allowed` says whether the value may
    // fill a known field at all.
    bool scalar(string_t* text, bool allowed) {
        if (depth_ == 0) return false;  // a bare top-level value
        if (depth_ > 1) return true;    // inside a skipped value
        std::size_t index = 0;
        if (shape_ == shape::object) {
            if (pending_ < 0) return true;  // the value of an unknown key
            index = static_cast<std::size_t>(pending_);
            pending_ = -1;
        } else {
            if (elements_ >= field_keys.size()) return false;
            index = elements_++;
        }
        if (!allowed) return false;
        if (text) field(result_, index) = std::move(*text);
        return true;
    }

    bool open(shape kind) {
        if (depth_ == 0) {
            shape_ = kind;
        } else if (depth_ == 1) {
            // A container can only be the value of an unknown key.
            if (shape_ == shape::array || pending_ >= 0) return false;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        if (depth_ == 0 && shape_ == shape::array) return elements_ == field_keys.size();
        return true;
    }

    shape shape_ = shape::none;
    int depth_ = 0;
    int pending_ = -1;  // index of the known key whose value comes next
    std::array<bool, 3> seen_{};
    std::size_t elements_ = 0;
    SavedSettings result_;
};

}  // namespace

std::optional<std::filesystem::path> settings_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    const std::string_view value(home);
    if (!vantrel::valid_utf8(value)) return std::nullopt;
    return std::filesystem::path(value) / ".config" / "quorvane" / "vantrel-gui.json";
}

SavedSettings read_settings_file(const std::filesystem::path& path) {
    const std::optional<std::string> content = read_whole_file(path);
    if (!content) return {};
    const std::string& text = *content;
    // nlohmann skips a byte-order mark by itself; the file must not have one.
    if (text.starts_with("\xEF\xBB\xBF")) return {};
    if (!vantrel::valid_utf8(text)) return {};
    // A raw NUL is never valid JSON; refuse it before a C-string boundary could hide what follows.
    if (text.find('\0') != std::string::npos) return {};

    settings_reader reader;
    if (!json::sax_parse(with_numbers_as_zero(text), &reader, json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false)) {
        return {};
    }
    return reader.take();
}

std::string settings_file_text(const SavedSettings& settings) {
    std::string out = "{\n";
    for (std::size_t i = 0; i < field_keys.size(); ++i) {
        out.append("  ");
        detail::append_json_string(out, field_keys[i]);
        out.append(": ");
        const auto& value = field(settings, i);
        if (value) {
            detail::append_json_string(out, *value);
        } else {
            out.append("null");
        }
        out.append(i + 1 < field_keys.size() ? ",\n" : "\n");
    }
    out.push_back('}');
    return out;
}

namespace {

static_assert(max_settings_file_size == 1024 * 1024, "the refusal names the limit in MiB");

vantrel::failure size_refusal(std::size_t size) {
    return vantrel::failure("the settings file would be " + std::to_string(size) +
                            " bytes, larger than the 1 MiB it may hold");
}

}  // namespace

vantrel::result<void> check_settings_size(const SavedSettings& settings) {
    const std::size_t size = settings_file_text(settings).size();
    if (size > max_settings_file_size) return size_refusal(size);
    return {};
}

vantrel::result<void> write_settings_file(const std::filesystem::path& path, const SavedSettings& settings) {
    // What is saved must be what the next start reads.
    const std::string text = settings_file_text(settings);
    if (text.size() > max_settings_file_size) return size_refusal(text.size());
    // The file holds the API key: its owner alone may read it.
    return replace_file(path, text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace vantrel_gui
