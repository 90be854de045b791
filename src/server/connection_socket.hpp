// The socket type of accepted connections: bound to the workers' context directly, which keeps
// it smaller than a socket with a type-erased executor.
#pragma once

#include <asio/basic_stream_socket.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace kestrel {

using ConnectionSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

}  // namespace kestrel
