// Serves one accepted connection: HTTP/1.x requests, one after the other, until it closes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "serving/route_table.hpp"

namespace kestrel {

asio::awaitable<void> run_connection(asio::ip::tcp::socket socket, RouteTable routes);

}  // namespace kestrel
