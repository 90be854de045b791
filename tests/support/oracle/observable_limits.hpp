// The limits a client can observe at the server's edge, on the test side.
#pragma once

#include <cstddef>

namespace kestrel::expected {

// Header lines in one request head; one more gets 431.
inline constexpr std::size_t header_line_limit = 100;
// Bytes buffered for one request head (leading empty lines included); more without the end of
// the head gets 431.
inline constexpr std::size_t head_byte_limit = 417'792;
// The longest request target; one byte more gets 414.
inline constexpr std::size_t target_byte_limit = 65'534;
// The longest form body, after any transfer coding is removed; one byte more gets 413.
inline constexpr std::size_t body_limit = 2'097'152;
// After the last answer of a connection that closes, the server stops sending and reads until the
// peer's end of stream, dropping what comes. More than this many bytes dropped (counted from the
// first byte it left unread) and it lets the peer go at once: a reset.
inline constexpr std::size_t lingering_discard_limit = 16'777'216;

}  // namespace kestrel::expected
