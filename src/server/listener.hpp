// The listening socket on 127.0.0.1:3000.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

inline constexpr std::string_view listen_host = "127.0.0.1";
inline constexpr std::uint16_t listen_port = 3000;
inline constexpr int listen_backlog = 1024;

struct ListenerResult {
  int fd = -1;    // the bound, listening, non-blocking and close-on-exec socket
  int error = 0;  // errno of the step that failed
};

// Creates the socket, sets SO_REUSEADDR, binds and listens.
ListenerResult open_listener();

// "address:port" of the socket's bound local address, or an errno.
ListenerResult local_address_text(int fd, std::string& text);

}  // namespace kestrel
