// Process entry: prepares the standard descriptors and signals, builds the scheduler, binds the
// listener, prints the banner and accepts connections for the rest of the process's life.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <variant>

#include "app/form_routes.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/fatal_error.hpp"
#include "runtime/standard_output.hpp"
#include "runtime/thread_name.hpp"
#include "runtime/worker_count.hpp"
#include "runtime/worker_pool.hpp"
#include "server/accept_loop.hpp"
#include "server/listener.hpp"

namespace {

// Descriptors 0-2 that are closed are opened on /dev/null, so that output to them goes nowhere
// instead of failing, and no socket ever takes their numbers.
void reopen_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main() {
  using namespace kestrel;
  reopen_closed_standard_descriptors();
  // A write to a closed connection or pipe fails with EPIPE instead of ending the process; a
  // write to standard output past the file-size limit fails with EFBIG. Every other signal keeps
  // the disposition it was started with.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  record_current_thread_name(main_thread_name);

  auto worker_count = decide_worker_count();
  if (auto* error = std::get_if<WorkerCountError>(&worker_count)) {
    exit_with_fatal_error(error->message);
  }
  WorkerPool workers(std::get<std::size_t>(worker_count));
  workers.start();

  RouteTable routes = build_route_table();

  ListenerResult listening = open_listener();
  if (listening.error != 0) exit_with_fatal_error(describe_os_error_with_kind(listening.error));

  std::string address;
  if (ListenerResult bound = local_address_text(listening.fd, address); bound.error != 0) {
    exit_with_fatal_error(describe_os_error_with_kind(bound.error));
  }
  std::string banner = "listening on " + address;
  if (int failure = print_line(banner); failure != 0) {
    exit_with_fatal_error("failed printing to stdout: " + describe_print_failure(failure));
  }
  if constexpr (diagnostics::enabled(diagnostics::Level::debug)) {
    diagnostics::event(diagnostics::Level::debug, "kestrel_demo", banner);
  }

  accept_loop(listening.fd, routes, workers);
}
