#pragma once

// The relay's value rules, shared by both decoders of relay messages (the JSON value one and the
// flat depth one), so that they cannot come to disagree.

#include <cstdint>
#include <string_view>

#include "vantrel/protocol.hpp"

namespace vantrel::detail {

// Keeps the low 32 bits as a two's-complement value: 2^31 becomes -2^31, 2^32 + 5 becomes 5.
inline std::int32_t low_32_bits(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

inline DepthOperation operation_from(std::int64_t value) {
    switch (low_32_bits(value)) {
    case 0:
        return DepthOperation::Insert;
    case 2:
        return DepthOperation::Delete;
    default:
        return DepthOperation::Update;
    }
}

inline BookSide side_from(std::string_view text) {
    return text == "bid" ? BookSide::Bid : BookSide::Ask;
}

}  // namespace vantrel::detail
