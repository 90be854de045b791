#include "serving/connection.hpp"

#include <array>
#include <cstring>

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
[[gnu::noinline]] RequestHead& this_thread_head() { return parsed_head; }

std::uint16_t status_of(HeadParseStatus failure) {
  switch (failure) {
    case HeadParseStatus::uri_too_long: return status::uri_too_long;
    case HeadParseStatus::fields_too_large: return status::request_header_fields_too_large;
    default: return status::bad_request;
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

enum class HeadOutcome { parsed, answered, closed };

struct HeadRead {
  HeadOutcome outcome;
  std::uint16_t failure_status = 0;
};

// Reads until a whole head has been parsed into this thread's head, or the head fails, or the
// peer goes.
asio::awaitable<HeadRead> read_head(ConnectionIo& io) {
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
        case HeadParseStatus::incomplete: break;
        case HeadParseStatus::http2_preface: co_return HeadRead{HeadOutcome::closed};
        default: co_return HeadRead{HeadOutcome::answered, status_of(result.status)};
      }
    }
    if (co_await io.receive() != ReceiveOutcome::received) co_return HeadRead{HeadOutcome::closed};
    std::string_view fresh = io.unread().substr(io.unread().size() - io.last_received());
    worth_parsing = fresh.find('\n') != std::string_view::npos ||
                    io.unread().size() >= max_head_bytes;
  }
}

asio::awaitable<void> send_automatic_answer(ConnectionIo& io, std::uint16_t status,
                                             HttpVersion version) {
  char* head = ConnectionIo::response_head_buffer();
  std::size_t length = write_automatic_answer(status, version, current_http_date(), head);
  std::array<iovec, 1> pieces{iovec{head, length}};
  co_await io.write_all(pieces, false);
}

// Writes the head and the body in one vectored write where the socket takes it.
asio::awaitable<bool> write_response(ConnectionIo& io, const Response& response,
                                     const HeadWriteOptions& options) {
  char* head = ConnectionIo::response_head_buffer();
  std::size_t head_length = write_response_head(response, options, head);
  std::array<iovec, 1 + ResponseBody::max_fixed + 1> pieces;
  std::size_t count = 0;
  pieces[count++] = iovec{head, head_length};
  if (!options.head_request) {
    response.body.for_each_piece([&](std::string_view piece) {
      pieces[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    });
  }
  co_return co_await io.write_all(std::span(pieces.data(), count), true);
}

}  // namespace

asio::awaitable<void> run_connection(asio::ip::tcp::socket socket, RouteTable routes) {
  ConnectionIo io(std::move(socket));
  HttpVersion last_version = HttpVersion::http11;
  for (;;) {
    io.release_idle_storage();
    HeadRead read = co_await read_head(io);
    if (read.outcome == HeadOutcome::closed) co_return;
    if (read.outcome == HeadOutcome::answered) {
      co_await send_automatic_answer(io, read.failure_status, last_version);
      co_return;
    }
    const RequestHead& request_head = this_thread_head();
    const HttpVersion version = last_version = request_head.version;

    std::optional<BodyFraming> framing = decide_body_framing(request_head);
    if (!framing) {
      co_await send_automatic_answer(io, status::bad_request, version);
      co_return;
    }
    bool persistent = wants_persistence(request_head) && !framing->close_after_response;
    const bool head_request = request_head.method == "HEAD";
    RequestBody body(io, *framing, expects_continue(request_head));

    // A client that has already shut down its sending side is gone: it gets no answer.
    if (body.fully_buffered() && io.unread().size() == (framing->kind == BodyKind::length
                                                            ? framing->length
                                                            : 0)) {
      if (io.peer_has_gone()) co_return;
    }

    Request request{request_head, body};
    Response response = co_await dispatch_request(routes, request);
    body.response_started();
    if (!body.complete() && !body.drain_available()) persistent = false;
    if (response.closes_connection) persistent = false;

    HeadWriteOptions options;
    options.version = version;
    options.head_request = head_request;
    options.add_keep_alive = persistent && version == HttpVersion::http10;
    options.date = current_http_date();
    if (!co_await write_response(io, response, options)) co_return;
    if (!persistent) co_return;
  }
}

}  // namespace kestrel
