// Accepts connections for ever and starts one task for each.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "serving/route_table.hpp"

namespace kestrel {

// Accept errors that are retried at once; any other error pauses the loop for a second.
bool is_connection_error(int error_number);

// `listener` belongs to the main thread's context; connections run on `workers`.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& listener, const RouteTable& routes,
                                  asio::io_context& workers);

}  // namespace kestrel
