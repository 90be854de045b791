#include "server/connection.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "http/http_date.hpp"
#include "http/http_status.hpp"
#include "http/request_framing.hpp"
#include "http/request_head_parser.hpp"
#include "http/response_head_writer.hpp"
#include "routing/dispatch.hpp"
#include "runtime/fatal_error.hpp"
#include "server/connection_io.hpp"
#include "server/request_body.hpp"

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

// What is decided about a request while its head is at hand.
struct RequestStart {
  enum class Next : unsigned char {
    respond,         // write `response`, after running `pending` if there is one
    refuse_framing,  // the body's framing is refused: 400, and close
    drop,            // the peer has gone: close without an answer
  };
  Next next = Next::respond;
  HttpVersion version = HttpVersion::http11;
  bool persistent = false;
  bool head_request = false;
  std::optional<PendingBodyPhase> pending;
};

// Everything that needs the request head: framing, persistence, the peer check and dispatch.
// The head lives in per-thread storage and its views point into input that a wait may replace;
// this is a plain function, so the head cannot be held across a wait.
RequestStart start_request(Connection& connection, ConnectionIo& io,
                           std::optional<RequestBody>& body, Response& response) {
  const RequestHead& head = this_thread_head();
  RequestStart start;
  // Refused framing is a failure of reading the head: the request does not count as read.
  std::optional<BodyFraming> framing = decide_body_framing(head);
  if (!framing) {
    start.next = RequestStart::Next::refuse_framing;
    return start;
  }
  start.version = connection.last_version = head.version;
  start.persistent = wants_persistence(head) && !framing->close_after_response;
  start.head_request = head.method == "HEAD";
  body.emplace(io, *framing, expects_continue(head));

  // A client that has already shut down its sending side, with nothing buffered beyond this
  // request, is gone: it gets no answer, and the handler is not started.
  if (std::optional<std::size_t> rest = body->buffered_rest();
      rest && *rest == io.unread().size() && io.peer_has_gone()) {
    start.next = RequestStart::Next::drop;
    return start;
  }
  start.pending = dispatch_request(connection.routes, head, *body, response);
  return start;
}

}  // namespace

Task<AfterRequests> run_connection(Connection& connection, bool readable) {
  ConnectionIo io(connection.socket);
  for (;;) {
    HeadRead read = co_await read_head(io, readable);
    readable = false;
    if (read.outcome == HeadOutcome::idle) co_return AfterRequests::park;
    if (read.outcome == HeadOutcome::closed) co_return AfterRequests::close;
    if (read.outcome == HeadOutcome::answered) {
      co_await send_automatic_answer(io, read.failure_status, connection.last_version);
      co_return AfterRequests::close;
    }

    std::optional<RequestBody> body;
    Response response;
    RequestStart start = start_request(connection, io, body, response);
    if (start.next == RequestStart::Next::refuse_framing) {
      co_await send_automatic_answer(io, status::bad_request, connection.last_version);
      co_return AfterRequests::close;
    }
    if (start.next == RequestStart::Next::drop) co_return AfterRequests::close;
    if (start.pending)
      co_await finish_body_phase(connection.routes, *start.pending, *body, response);
    if (body->peer_gone()) co_return AfterRequests::close;
    body->response_started();
    bool persistent = start.persistent;
    if (!body->complete() && !body->drain_available()) persistent = false;
    if (response.closes_connection) persistent = false;

    HeadWriteOptions options;
    options.version = start.version;
    options.head_request = start.head_request;
    options.add_keep_alive = persistent && start.version == HttpVersion::http10;
    options.date = current_http_date();
    if (!co_await write_response(io, response, options)) co_return AfterRequests::close;
    if (!persistent || io.peer_closed()) co_return AfterRequests::close;
  }
}

}  // namespace kestrel
