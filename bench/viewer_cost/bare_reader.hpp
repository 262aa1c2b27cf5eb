// The bare reader of the viewer cost benchmark: Beast's own WebSocket client, the relay client's
// depth decoder and an order book, with nothing else in the way. Kept in a unit of its own so that
// Beast's stream is compiled beside the relay side, not after it.
#pragma once

#include <cstdint>

// Reads an L2 stream from 127.0.0.1:port until the first "Ping", which it answers; the exit status.
int bare_read(std::uint16_t port);
