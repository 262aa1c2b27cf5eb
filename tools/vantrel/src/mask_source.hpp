#pragma once

#include <cstdint>

namespace vantrel::detail {

// Unpredictable 32-bit words that do not repeat (2^32 of them under one key): WebSocket masking
// keys and handshake keys. Thread-safe.
std::uint32_t next_mask_word();

}  // namespace vantrel::detail
