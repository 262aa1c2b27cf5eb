#pragma once

#include <string_view>

namespace vantrel {

// True when `text` is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// beyond U+10FFFF). Plain ASCII is checked eight bytes at a time: every relay text frame goes
// through it.
bool valid_utf8(std::string_view text);

}  // namespace vantrel
