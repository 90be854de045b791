#include "server/accept_loop.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "runtime/diagnostics.hpp"
#include "runtime/fatal_error.hpp"
#include "server/connection.hpp"

namespace kestrel {
namespace {

constexpr auto accept_error_pause = std::chrono::seconds(1);

// Sleeps until the listener has a connection to accept. A wait that cannot be had is replaced
// by the pause, so that the loop never spins.
void wait_for_connection(int listener) noexcept {
  pollfd entry{listener, POLLIN, 0};
  if (::poll(&entry, 1, -1) < 0 && errno != EINTR) std::this_thread::sleep_for(accept_error_pause);
}

void report_accept_error(int error_number) noexcept {
  if constexpr (diagnostics::enabled(diagnostics::Level::error)) {
    try {
      diagnostics::event(diagnostics::Level::error, "kestrel_demo::serving",
                         "accept error: " + describe_os_error(error_number));
    } catch (...) {
    }
  }
}

}  // namespace

bool is_connection_error(int error_number) {
  return error_number == ECONNREFUSED || error_number == ECONNRESET || error_number == ECONNABORTED;
}

void accept_loop(int listener, const RouteTable& routes, WorkerPool& workers) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // The worker the placement chooses by the CPU where its packets arrive, or the next one
      // in turn.
      CpuPlacement::Seat seat;
      EventLoop& loop = workers.loop_for_new_connection(fd, seat);
      run_connection(fd, routes, loop, seat);
      continue;
    }
    const int error_number = errno;
    if (error_number == EINTR || is_connection_error(error_number)) continue;
    if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
      wait_for_connection(listener);
      continue;
    }
    // EMFILE and the like: new connections wait in the backlog meanwhile.
    report_accept_error(error_number);
    std::this_thread::sleep_for(accept_error_pause);
  }
}

}  // namespace kestrel
