// Accepts connections for ever and starts one task for each.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "routing/route_table.hpp"

namespace kestrel {

// Accept errors that are retried at once; any other error pauses the loop for a second.
bool is_connection_error(int error_number);

// `listener` and `pause` belong to the main thread's context; connections run on `workers`.
// Never returns: no failure ends the loop.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& listener, asio::steady_timer& pause,
                                  const RouteTable& routes, asio::io_context& workers);

}  // namespace kestrel
