#include "serving/connection.hpp"

#include <array>
#include <asio/bind_allocator.hpp>
#include <asio/co_spawn.hpp>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "runtime/fatal_error.hpp"
#include "serving/connection_io.hpp"
#include "serving/http_date.hpp"
#include "serving/http_status.hpp"
#include "serving/request_body.hpp"
#include "serving/request_framing.hpp"
#include "serving/request_head_parser.hpp"
#include "serving/response_head_writer.hpp"

namespace kestrel {
namespace {

// The parsed head lives in per-thread storage, not in the connection: it is used only until
// the request's handler first waits, and an idle connection should not carry it.
thread_local RequestHead parsed_head;

// Reached through a call that is never inlined, so that a coroutine that resumed on another
// thread cannot use an address computed on the thread it left.
[[gnu::noinline]] RequestHead& this_thread_head() {
  return parsed_head;
}

std::uint16_t status_of(HeadParseStatus failure) {
  switch (failure) {
    case HeadParseStatus::uri_too_long:
      return status::uri_too_long;
    case HeadParseStatus::fields_too_large:
      return status::request_header_fields_too_large;
    default:
      return status::bad_request;
  }
}

// Drops empty lines that stand before a request line, so that they are not parsed again.
void skip_leading_empty_lines(ConnectionIo& io) {
  for (;;) {
    std::string_view input = io.unread();
    if (input.starts_with("\r\n")) {
      io.consume(2);
    } else if (input.starts_with('\n')) {
      io.consume(1);
    } else {
      return;
    }
  }
}

enum class HeadOutcome { parsed, answered, closed, idle };

struct HeadRead {
  HeadOutcome outcome;
  std::uint16_t failure_status = 0;
};

// Reads until a whole head has been parsed into this thread's head, or the head fails, or the
// peer goes. With nothing of a new request buffered it reads once without waiting, when input
// may be there, and otherwise reports the connection idle.
Task<HeadRead> read_head(ConnectionIo& io, bool readable) {
  // Parsing again is worth it only once a new line has ended (or the buffer is full).
  bool worth_parsing = !io.unread().empty();
  for (;;) {
    skip_leading_empty_lines(io);
    if (worth_parsing && !io.unread().empty()) {
      HeadParseResult result = parse_request_head(io.unread(), this_thread_head());
      switch (result.status) {
        case HeadParseStatus::complete:
          io.consume(result.consumed);
          co_return HeadRead{HeadOutcome::parsed};
        case HeadParseStatus::incomplete:
          break;
        case HeadParseStatus::http2_preface:
          co_return HeadRead{HeadOutcome::closed};
        default:
          co_return HeadRead{HeadOutcome::answered, status_of(result.status)};
      }
    }
    ReceiveOutcome outcome;
    if (io.unread().empty()) {
      if (!readable) co_return HeadRead{HeadOutcome::idle};
      readable = false;
      outcome = io.receive_available();
      if (outcome == ReceiveOutcome::would_block) co_return HeadRead{HeadOutcome::idle};
    } else {
      outcome = co_await io.receive();
    }
    if (outcome != ReceiveOutcome::received) co_return HeadRead{HeadOutcome::closed};
    std::string_view fresh = io.unread().substr(io.unread().size() - io.last_received());
    worth_parsing =
        fresh.find('\n') != std::string_view::npos || io.unread().size() >= max_head_bytes;
  }
}

// A head that does not fit its buffer cannot be sent: that connection's task fails.
void check_head_fits(std::size_t length) {
  if (length == 0) {
    throw TaskFailure("a response head does not fit in " + std::to_string(response_head_capacity) +
                      " bytes");
  }
}

Task<void> send_automatic_answer(ConnectionIo& io, std::uint16_t status, HttpVersion version) {
  std::span<char> head = ConnectionIo::response_head_buffer();
  std::size_t length = write_automatic_answer(status, version, current_http_date(), head);
  check_head_fits(length);
  std::array<iovec, 1> pieces{iovec{head.data(), length}};
  co_await io.write_all(pieces, false);
}

// Writes the head and the body in one vectored write where the socket takes it.
Task<bool> write_response(ConnectionIo& io, const Response& response,
                          const HeadWriteOptions& options) {
  std::span<char> head = ConnectionIo::response_head_buffer();
  std::size_t head_length = write_response_head(response, options, head);
  check_head_fits(head_length);
  std::array<iovec, 1 + ResponseBody::max_fixed + 1> pieces;
  std::size_t count = 0;
  pieces[count++] = iovec{head.data(), head_length};
  if (!options.head_request) {
    response.body.for_each_piece([&](std::string_view piece) {
      pieces[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    });
  }
  co_return co_await io.write_all(std::span(pieces.data(), count), true);
}

}  // namespace

Task<AfterRequests> run_connection(Connection& connection, bool readable) {
  ConnectionIo io(connection.socket);
  const RouteTable& routes = connection.routes;
  for (;;) {
    HeadRead read = co_await read_head(io, readable);
    readable = false;
    if (read.outcome == HeadOutcome::idle) co_return AfterRequests::park;
    if (read.outcome == HeadOutcome::closed) co_return AfterRequests::close;
    if (read.outcome == HeadOutcome::answered) {
      co_await send_automatic_answer(io, read.failure_status, connection.last_version);
      co_return AfterRequests::close;
    }
    const RequestHead& request_head = this_thread_head();
    // Refused framing is a failure of reading the head: the request does not count as read.
    std::optional<BodyFraming> framing = decide_body_framing(request_head);
    if (!framing) {
      co_await send_automatic_answer(io, status::bad_request, connection.last_version);
      co_return AfterRequests::close;
    }
    const HttpVersion version = connection.last_version = request_head.version;
    bool persistent = wants_persistence(request_head) && !framing->close_after_response;
    const bool head_request = request_head.method == "HEAD";
    RequestBody body(io, *framing, expects_continue(request_head));

    // A client that has already shut down its sending side, with nothing buffered beyond this
    // request, is gone: it gets no answer, and the handler is not started.
    if (std::optional<std::size_t> rest = body.buffered_rest();
        rest && *rest == io.unread().size() && io.peer_has_gone()) {
      co_return AfterRequests::close;
    }

    Request request{request_head, body};
    Response response;
    if (!dispatch_without_waiting(routes, request, response)) {
      co_await dispatch_request(routes, request, response);
    }
    if (body.peer_gone()) co_return AfterRequests::close;
    body.response_started();
    if (!body.complete() && !body.drain_available()) persistent = false;
    if (response.closes_connection) persistent = false;

    HeadWriteOptions options;
    options.version = version;
    options.head_request = head_request;
    options.add_keep_alive = persistent && version == HttpVersion::http10;
    options.date = current_http_date();
    if (!co_await write_response(io, response, options)) co_return AfterRequests::close;
    if (!persistent || io.peer_closed()) co_return AfterRequests::close;
  }
}

void* WaitMemory::allocate(std::size_t size) {
  if (!in_use_ && size <= sizeof storage_) {
    in_use_ = true;
    return storage_;
  }
  return ::operator new(size);
}

void WaitMemory::deallocate(void* pointer) {
  if (pointer == storage_) {
    in_use_ = false;
  } else {
    ::operator delete(pointer);
  }
}

namespace {

// Hands the parked wait's memory to Asio.
template <typename T>
struct WaitAllocator {
  using value_type = T;
  WaitMemory* memory;
  explicit WaitAllocator(WaitMemory* wait_memory) : memory(wait_memory) {}
  template <typename U>
  WaitAllocator(const WaitAllocator<U>& other) : memory(other.memory) {}
  T* allocate(std::size_t count) { return static_cast<T*>(memory->allocate(sizeof(T) * count)); }
  void deallocate(T* pointer, std::size_t) { memory->deallocate(pointer); }
  template <typename U>
  bool operator==(const WaitAllocator<U>& other) const {
    return memory == other.memory;
  }
};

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
  serve(std::make_unique<Connection>(std::move(socket), routes), true);
}

}  // namespace kestrel
