#pragma once
// Small pieces of JSON text writing shared by the payload encoder and the settings file writer.
// nlohmann's dump is not used for these because both outputs are fixed byte for byte (key order,
// float form, escaping) and must never throw on bad UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel_gui::detail {

// Appends `text` as a JSON string with its quotes. The quote and the backslash are escaped, the
// control characters below U+0020 use the short escapes where JSON has one and \u00xx otherwise,
// everything else is written as it is. Ill-formed UTF-8 is replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Appends a float in the shortest form that reads back as the same double: the fewest digits, in
// plain or exponent notation, whichever is shorter, and an exponent without '+' or leading zeros
// ("1e-7", "1e16"). Always with a fraction or an exponent, so that it stays a float on the page
// ("0.0", "-0.0", "100.0"); null when not finite.
void append_json_double(std::string& out, double value);

void append_json_int(std::string& out, std::int64_t value);
void append_json_uint(std::string& out, std::uint64_t value);

}  // namespace vantrel_gui::detail
