#include "vantrel/url.hpp"

#include <optional>
#include <vector>

namespace vantrel {
namespace {

std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// A server reads "api%5Fkey" as "api_key" too, so the name is compared the way it would see it.
bool is_api_key_name(std::string_view name) {
    std::string decoded;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size()) {
            auto high = hex_value(name[i + 1]);
            auto low = hex_value(name[i + 2]);
            if (high && low) {
                decoded += static_cast<char>(*high * 16 + *low);
                i += 2;
                continue;
            }
        }
        decoded += name[i];
    }
    return decoded == "api_key";
}

}  // namespace

std::string strip_api_key(std::string_view url) {
    const auto hash = url.find('#');
    const std::string_view before_fragment = url.substr(0, hash);
    const std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : url.substr(hash);

    const auto question = before_fragment.find('?');
    if (question == std::string_view::npos) return std::string{url};
    const std::string_view query = before_fragment.substr(question + 1);

    std::vector<std::string_view> kept;
    bool removed = false;
    std::size_t start = 0;
    while (true) {
        const auto amp = query.find('&', start);
        const std::string_view parameter = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        if (is_api_key_name(parameter.substr(0, parameter.find('=')))) {
            removed = true;
        } else if (!parameter.empty()) {  // "a&&b" has no parameter between the two separators
            kept.push_back(parameter);
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    if (!removed) return std::string{url};

    std::string out{before_fragment.substr(0, question)};
    std::string rest;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) rest += '&';
        rest += kept[i];
    }
    if (!rest.empty()) {
        out += '?';
        out += rest;
    }
    out += fragment;
    return out;
}

}  // namespace vantrel
