// Process entry: prepares the standard descriptors and signals, builds the scheduler, binds the
// listener, prints the banner and accepts connections for the rest of the process's life.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>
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
  set_current_thread_name(main_thread_name);

  auto worker_count = decide_worker_count();
  if (auto* error = std::get_if<WorkerCountError>(&worker_count)) {
    exit_with_fatal_error(error->message);
  }
  WorkerPool workers(std::get<std::size_t>(worker_count));
  // The main thread's own context, for the listener and the accept loop's pause. Its readiness
  // driver and timer are built here, before anything is served.
  std::unique_ptr<asio::io_context> main_context;
  std::unique_ptr<asio::ip::tcp::acceptor> listener;
  std::unique_ptr<asio::steady_timer> pause;
  try {
    main_context = std::make_unique<asio::io_context>(1);
    listener = std::make_unique<asio::ip::tcp::acceptor>(*main_context);
    pause = std::make_unique<asio::steady_timer>(*main_context);
  } catch (const std::system_error& error) {
    exit_with_fatal_error("Failed building the Runtime: " +
                          describe_os_error_with_kind(error.code().value()));
  } catch (const std::bad_alloc&) {
    exit_with_fatal_error("Failed building the Runtime: " + describe_os_error_with_kind(ENOMEM));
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
  if (int failure = print_line(banner); failure != 0) {
    exit_with_fatal_error("failed printing to stdout: " + describe_print_failure(failure));
  }
  if constexpr (diagnostics::enabled(diagnostics::Level::debug)) {
    diagnostics::event(diagnostics::Level::debug, "kestrel_demo", banner);
  }

  // The accept loop never ends; should it ever, the process says why and stops rather than
  // live on without serving.
  asio::co_spawn(*main_context, accept_loop(*listener, *pause, routes, workers.context()),
                 [](std::exception_ptr failure) {
                   exit_with_fatal_error("the accept loop ended: " + describe_failure(failure));
                 });
  // The work guard keeps run() waiting (asleep in the readiness driver) between events.
  auto work = asio::make_work_guard(*main_context);
  for (;;) {
    try {
      main_context->run();
    } catch (...) {
      exit_with_fatal_error("the accept loop ended: " + describe_failure(std::current_exception()));
    }
  }
}
