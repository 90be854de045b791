#include "server/accept_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "runtime/diagnostics.hpp"
#include "runtime/fatal_error.hpp"
#include "server/connection_task.hpp"

namespace kestrel {
namespace {

constexpr auto accept_error_pause = std::chrono::seconds(1);

// Hands an accepted descriptor to a new connection task. A failure here (no memory for the
// task, the descriptor cannot be registered) ends that connection alone: its descriptor is
// closed and the loop goes on.
void take_over(int fd, const RouteTable& routes, asio::io_context& workers) noexcept {
  bool owned = false;  // once assigned, the socket object closes the descriptor
  try {
    ConnectionSocket socket(workers.get_executor());
    std::error_code error;
    socket.assign(asio::ip::tcp::v4(), fd, error);
    if (error) {
      ::close(fd);
      return;
    }
    owned = true;
    run_connection(std::move(socket), routes);
  } catch (...) {
    if (!owned) ::close(fd);
  }
}

}  // namespace

bool is_connection_error(int error_number) {
  return error_number == ECONNREFUSED || error_number == ECONNRESET || error_number == ECONNABORTED;
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& listener, asio::steady_timer& pause,
                                  const RouteTable& routes, asio::io_context& workers) {
  for (;;) {
    int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      take_over(fd, routes, workers);
      continue;
    }
    int error_number = errno;
    if (error_number == EINTR || is_connection_error(error_number)) continue;
    const bool nothing_pending = error_number == EAGAIN || error_number == EWOULDBLOCK;
    bool waited = false;
    try {
      std::error_code error;
      if (nothing_pending) {
        co_await listener.async_wait(asio::ip::tcp::acceptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, error));
      } else {
        if constexpr (diagnostics::enabled(diagnostics::Level::error)) {
          diagnostics::event(diagnostics::Level::error, "kestrel_demo::serving",
                             "accept error: " + describe_os_error(error_number));
        }
        pause.expires_after(accept_error_pause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      }
      waited = !error;
    } catch (...) {
      // Starting the wait failed (no memory): fall through to the pause below.
    }
    // A wait that could not be had is replaced by sleeping, so that the loop never spins.
    if (!waited) std::this_thread::sleep_for(accept_error_pause);
  }
}

}  // namespace kestrel
