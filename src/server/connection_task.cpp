#include "server/connection_task.hpp"

#include <asio/bind_allocator.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <memory>

#include "runtime/fatal_error.hpp"
#include "server/connection.hpp"

namespace kestrel {
namespace {

void serve(std::unique_ptr<Connection> connection, bool readable);

// Waits, holding nothing but the connection itself, until a new request may have arrived.
void park(std::unique_ptr<Connection> connection) {
  Connection& parked = *connection;
  auto on_readable = [connection = std::move(connection)](std::error_code error) mutable {
    if (!error) serve(std::move(connection), true);
  };
  parked.socket.async_wait(
      ConnectionSocket::wait_read,
      asio::bind_allocator(WaitAllocator<void>(&parked.wait_memory), std::move(on_readable)));
}

void serve(std::unique_ptr<Connection> connection, bool readable) {
  Connection& serving = *connection;
  asio::co_spawn(
      serving.socket.get_executor(), run_connection(serving, readable),
      [connection = std::move(connection)](std::exception_ptr failure, AfterRequests next) mutable {
        if (failure) {
          report_task_failure(failure);
        } else if (next == AfterRequests::park) {
          park(std::move(connection));
        }
      });
}

}  // namespace

void start_connection(ConnectionSocket socket, const RouteTable& routes) {
  park(std::make_unique<Connection>(std::move(socket), routes));
}

}  // namespace kestrel
