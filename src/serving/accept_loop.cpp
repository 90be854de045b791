/*
 * Accepts connections in an endless coroutine and starts each on the workers' context. It tries
 * accept4 first and waits for readiness once the queue is empty, so a burst is taken without
 * suspending. The listener must be non-blocking, or accept4 would hold up the thread; the
 * listener, routes and workers are held by reference and must outlive the loop.
 */
#include "serving/accept_loop.hpp"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "runtime/diagnostics.hpp"
#include "runtime/fatal_error.hpp"
#include "serving/connection.hpp"

namespace kestrel {
namespace {

constexpr auto accept_error_pause = std::chrono::seconds(1);

}  // namespace

// These errors concern one incoming connection, so the next accept can succeed at once.
bool is_connection_error(int error_number) {
  return error_number == ECONNREFUSED || error_number == ECONNRESET || error_number == ECONNABORTED;
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& listener, const RouteTable& routes,
                                  asio::io_context& workers) {
  asio::steady_timer pause(listener.get_executor());
  for (;;) {
    int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      ConnectionSocket socket(workers.get_executor());
      std::error_code error;
      socket.assign(asio::ip::tcp::v4(), fd, error);
      // The socket has not taken over the descriptor, so it has to be closed by hand.
      if (error) {
        ::close(fd);
        continue;
      }
      start_connection(std::move(socket), routes);
      continue;
    }
    // Copied before another call can change errno.
    int error_number = errno;
    if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
      std::error_code error;
      co_await listener.async_wait(asio::ip::tcp::acceptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    if (error_number == EINTR || is_connection_error(error_number)) continue;
    if constexpr (diagnostics::enabled(diagnostics::Level::error)) {
      diagnostics::event(diagnostics::Level::error, "kestrel_demo::serving",
                         "accept error: " + describe_os_error(error_number));
    }
    // Running out of descriptors, for one, leaves the connection queued and the listener readable,
    // so without this pause the loop would spin.
    pause.expires_after(accept_error_pause);
    std::error_code error;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
  }
}

}  // namespace kestrel
