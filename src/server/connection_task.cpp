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

// Serves what has arrived without waiting. Only when something must be waited for does the
// connection become a coroutine, which parks it again once it is between requests.
void serve(std::unique_ptr<Connection> connection, bool readable) {
  Connection& serving = *connection;
  ServingState state(serving.socket);
  Next next;
  try {
    next = serve_available(serving, state, readable);
  } catch (...) {
    report_task_failure(std::current_exception());
    return;
  }
  if (next == Next::park) {
    park(std::move(connection));
    return;
  }
  if (next == Next::close) return;
  asio::co_spawn(serving.socket.get_executor(), serve_waiting(serving, std::move(state), next),
                 [connection = std::move(connection)](std::exception_ptr failure,
                                                      AfterRequests after) mutable {
                   if (failure) {
                     report_task_failure(failure);
                   } else if (after == AfterRequests::park) {
                     park(std::move(connection));
                   }
                 });
}

}  // namespace

void run_connection(ConnectionSocket socket, const RouteTable& routes) {
  park(std::make_unique<Connection>(std::move(socket), routes));
}

}  // namespace kestrel
