// Process entry: prepares the standard descriptors and signals, builds the scheduler, binds the
// listener, prints the banner and accepts connections for the rest of the process's life.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "runtime/diagnostics.hpp"
#include "runtime/fatal_error.hpp"
#include "runtime/standard_output.hpp"
#include "runtime/thread_name.hpp"
#include "runtime/worker_count.hpp"
#include "runtime/worker_pool.hpp"
#include "serving/accept_loop.hpp"
#include "serving/listener.hpp"
#include "serving/route_table.hpp"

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
  ::signal(SIGPIPE, SIG_IGN);
  set_current_thread_name(main_thread_name);

  auto worker_count = decide_worker_count();
  if (auto* error = std::get_if<WorkerCountError>(&worker_count)) {
    exit_with_fatal_error(error->message);
  }
  WorkerPool workers(std::get<std::size_t>(worker_count));
  // The main thread's own context, whose readiness driver the acceptor creates.
  std::unique_ptr<asio::io_context> main_context;
  std::unique_ptr<asio::ip::tcp::acceptor> listener;
  try {
    main_context = std::make_unique<asio::io_context>(1);
    listener = std::make_unique<asio::ip::tcp::acceptor>(*main_context);
  } catch (const std::system_error& error) {
    exit_with_fatal_error("Failed building the Runtime: " +
                          describe_os_error_with_kind(error.code().value()));
  }
  workers.start();

  RouteTable routes = build_route_table();

  ListenerResult listening = open_listener();
  if (listening.error != 0) exit_with_fatal_error(describe_os_error_with_kind(listening.error));
  std::error_code registration;
  listener->assign(asio::ip::tcp::v4(), listening.fd, registration);
  if (registration) exit_with_fatal_error(describe_os_error_with_kind(registration.value()));

  std::string address;
  if (ListenerResult bound = local_address_text(listening.fd, address); bound.error != 0) {
    exit_with_fatal_error(describe_os_error_with_kind(bound.error));
  }
  std::string banner = "listening on " + address;
  if (int error = print_line({banner, "\n"}); error != 0) {
    exit_with_fatal_error("failed printing to stdout: " + describe_os_error(error));
  }
  if constexpr (diagnostics::enabled(diagnostics::Level::debug)) {
    diagnostics::event(diagnostics::Level::debug, "kestrel_demo", banner);
  }

  asio::co_spawn(*main_context, accept_loop(*listener, routes, workers.context()), asio::detached);
  for (;;) main_context->run();
}
