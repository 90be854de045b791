#include "server/connection.hpp"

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

enum class HeadOutcome { parsed, answered, closed, idle, incomplete };

struct HeadRead {
  HeadOutcome outcome;
  std::uint16_t failure_status = 0;
};

// Parses a head from the buffered input into this thread's head. With nothing of a new request
// buffered it reads once without waiting, when input may be there, and otherwise reports the
// connection idle.
HeadRead read_head_now(ConnectionIo& io, bool readable) {
  skip_leading_empty_lines(io);
  if (io.unread().empty()) {
    if (!readable) return HeadRead{HeadOutcome::idle};
    ReceiveOutcome outcome = io.receive_available();
    if (outcome == ReceiveOutcome::would_block) return HeadRead{HeadOutcome::idle};
    if (outcome != ReceiveOutcome::received) return HeadRead{HeadOutcome::closed};
    skip_leading_empty_lines(io);
    if (io.unread().empty()) return HeadRead{HeadOutcome::idle};
  }
  HeadParseResult result = parse_request_head(io.unread(), this_thread_head());
  switch (result.status) {
    case HeadParseStatus::complete:
      io.consume(result.consumed);
      return HeadRead{HeadOutcome::parsed};
    case HeadParseStatus::incomplete:
      return HeadRead{HeadOutcome::incomplete};
    case HeadParseStatus::http2_preface:
      return HeadRead{HeadOutcome::closed};
    default:
      return HeadRead{HeadOutcome::answered, status_of(result.status)};
  }
}

// Waits for more of a head, until a line of it has ended (parsing again is worth it only then)
// or the head has reached its limit. Returns false when the peer went or the socket failed.
Task<bool> receive_head_line(ConnectionIo& io) {
  for (;;) {
    if (co_await io.receive() != ReceiveOutcome::received) co_return false;
    std::string_view fresh = io.unread().substr(io.unread().size() - io.last_received());
    if (fresh.find('\n') != std::string_view::npos || io.unread().size() >= max_head_bytes) {
      co_return true;
    }
  }
}

// A head that does not fit its buffer cannot be sent: that connection's task fails.
std::string_view rendered_head(std::span<char> buffer, std::size_t length) {
  if (length == 0) {
    throw TaskFailure("a response head does not fit in " + std::to_string(response_head_capacity) +
                      " bytes");
  }
  return std::string_view(buffer.data(), length);
}

// An automatic answer (a head that failed, refused framing) has no body and closes the
// connection after it.
void start_automatic_answer(RequestProgress& request, std::uint16_t status, HttpVersion version) {
  std::span<char> buffer = ConnectionIo::response_head_buffer();
  std::string_view head =
      rendered_head(buffer, write_automatic_answer(status, version, current_http_date(), buffer));
  request.response = Response{};
  request.write.emplace(head, false, false, false);
  request.stage = RequestProgress::Stage::writing;
}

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
    start.action = RequestStart::Action::refuse_framing;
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
    start.action = RequestStart::Action::drop;
    return start;
  }
  start.pending = dispatch_request(connection.routes, head, *body, response);
  return start;
}

// Once the handler is done: decides whether the connection goes on, and renders the head.
void start_response(RequestProgress& request) {
  RequestBody& body = *request.body;
  body.response_started();
  bool persistent = request.start.persistent;
  if (!body.complete() && !body.drain_available()) persistent = false;
  if (request.response.closes_connection) persistent = false;

  HeadWriteOptions options;
  options.version = request.start.version;
  options.head_request = request.start.head_request;
  options.add_keep_alive = persistent && request.start.version == HttpVersion::http10;
  options.date = current_http_date();
  std::span<char> buffer = ConnectionIo::response_head_buffer();
  std::string_view head =
      rendered_head(buffer, write_response_head(request.response, options, buffer));
  request.write.emplace(head, !options.head_request, true, persistent);
  request.stage = RequestProgress::Stage::writing;
}

// Takes a request whose head has been parsed as far as it goes without waiting.
std::optional<Next> start_parsed_request(Connection& connection, ServingState& state) {
  RequestProgress& request = state.request;
  request.start = start_request(connection, state.io, request.body, request.response);
  switch (request.start.action) {
    case RequestStart::Action::refuse_framing:
      start_automatic_answer(request, status::bad_request, connection.last_version);
      return std::nullopt;
    case RequestStart::Action::drop:
      return Next::close;
    case RequestStart::Action::respond:
      break;
  }
  if (request.start.pending) {
    request.stage = RequestProgress::Stage::body_phase;
    return Next::body_phase;
  }
  start_response(request);
  return std::nullopt;
}

// One step of the loop: returns what to do next, or nothing to go on at once.
std::optional<Next> step(Connection& connection, ServingState& state, bool& readable) {
  ConnectionIo& io = state.io;
  RequestProgress& request = state.request;
  switch (request.stage) {
    case RequestProgress::Stage::reading_head: {
      HeadRead read = read_head_now(io, readable);
      readable = false;
      switch (read.outcome) {
        case HeadOutcome::idle:
          return Next::park;
        case HeadOutcome::closed:
          return Next::close;
        case HeadOutcome::incomplete:
          return Next::head_input;
        case HeadOutcome::answered:
          start_automatic_answer(request, read.failure_status, connection.last_version);
          return std::nullopt;
        case HeadOutcome::parsed:
          return start_parsed_request(connection, state);
      }
      return Next::close;
    }
    case RequestProgress::Stage::body_phase:  // it has run while the connection waited
      if (request.body->peer_gone()) return Next::close;
      start_response(request);
      return std::nullopt;
    case RequestProgress::Stage::writing:
      switch (request.write->write_available(io, request.response.body)) {
        case WriteOutcome::failed:
          return Next::close;
        case WriteOutcome::blocked:
          return Next::writable;
        case WriteOutcome::done:
          break;
      }
      if (!request.write->persistent() || io.peer_closed()) return Next::close;
      request = RequestProgress{};
      return std::nullopt;
  }
  return Next::close;
}

}  // namespace

Next serve_available(Connection& connection, ServingState& state, bool readable) {
  for (;;) {
    if (std::optional<Next> next = step(connection, state, readable)) {
      if (*next != Next::park && *next != Next::close) state.io.keep_unread();
      return *next;
    }
  }
}

// The waits are chosen with plain ifs: with the co_awaits inside the cases of a switch, g++ 12
// built a frame whose parameters the coroutine's body then read from the wrong places.
Task<AfterRequests> serve_waiting(Connection& connection, ServingState state, Next next) {
  for (;;) {
    if (next == Next::park) co_return AfterRequests::park;
    if (next == Next::close) co_return AfterRequests::close;
    bool went_on = true;
    if (next == Next::head_input) {
      went_on = co_await receive_head_line(state.io);
    } else if (next == Next::body_phase) {
      co_await finish_body_phase(connection.routes, *state.request.start.pending,
                                 *state.request.body, state.request.response);
    } else {
      went_on = co_await state.io.wait_writable(state.request.write->watch_peer());
    }
    if (!went_on) co_return AfterRequests::close;
    next = serve_available(connection, state, false);
  }
}

}  // namespace kestrel
