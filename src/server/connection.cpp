#include "server/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <string>

#include "http/http_date.hpp"
#include "http/http_status.hpp"
#include "http/request_framing.hpp"
#include "http/request_head_parser.hpp"
#include "http/response_head_writer.hpp"
#include "routing/dispatch.hpp"
#include "runtime/cpu_placement.hpp"
#include "runtime/fatal_error.hpp"
#include "server/exchange.hpp"

namespace kestrel {
namespace {

// The parsed head is used only while a request starts, in one plain call: it lives in per-thread
// storage, not in the connection.
thread_local RequestHead parsed_head;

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

enum class SocketLook : unsigned char { input, end, nothing, failed };

// What the socket holds, looked at without taking anything, so that views of the input stay
// valid: input, the end of the stream, nothing yet, or an error.
SocketLook look_at_socket(int fd) {
  char byte;
  ssize_t count;
  do {
    count = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (count < 0 && errno == EINTR);
  if (count > 0) return SocketLook::input;
  if (count == 0) return SocketLook::end;
  return errno == EAGAIN || errno == EWOULDBLOCK ? SocketLook::nothing : SocketLook::failed;
}

// A head that does not fit its buffer cannot be sent: that connection's task fails.
std::string_view rendered_head(std::span<char> buffer, std::size_t length) {
  if (length == 0) {
    throw TaskFailure("a response head does not fit in " + std::to_string(response_head_capacity) +
                      " bytes");
  }
  return std::string_view(buffer.data(), length);
}

}  // namespace

Connection::Connection(int fd, const RouteTable& routes, EventLoop& loop)
    : loop_(&loop), routes_(routes), fd_(fd) {}

Connection::~Connection() = default;

void run_connection(int fd, const RouteTable& routes, EventLoop& loop) noexcept {
  Connection* connection = new (std::nothrow) Connection(fd, routes, loop);
  if (!connection) {
    ::close(fd);
    return;
  }
  if (loop.add(fd, *connection) != 0) {
    ::close(fd);
    delete connection;
  }
}

void Connection::on_events(std::uint32_t events) noexcept {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP)) peer_shut_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
  bool open = false;
  try {
    open = serve();
    if (open && exchange_) {
      if (exchange_->idle()) {
        exchange_.reset();
      } else {
        exchange_->input.keep();
      }
    }
  } catch (...) {
    // A handler that failed (a print that failed), or no memory: only this connection ends.
    report_current_task_failure();
    open = false;
  }
  if (!open) {
    close();
  } else if (!exchange_ && loop_->placement()) {
    follow_packets();
  }
}

void Connection::follow_packets() noexcept {
  // A look costs a system call: one every few requests finds a connection whose client thread
  // has settled on another CPU, and two looks in a row keep a passing visit from moving it.
  constexpr std::uint8_t turns_between_looks = 32;
  constexpr std::uint8_t looks_before_moving = 2;
  if (++idle_turns_ < turns_between_looks) return;
  idle_turns_ = 0;
  EventLoop* home = loop_->placement()->loop_for(incoming_cpu(fd_));
  if (!home || home == loop_) {
    looks_away_ = 0;
    return;
  }
  if (++looks_away_ < looks_before_moving) return;
  looks_away_ = 0;
  EventLoop* from = loop_;
  loop_ = home;
  switch (from->move(fd_, *this, *home)) {
    case EventLoop::Move::moved:
      return;
    case EventLoop::Move::stayed:
      loop_ = from;
      return;
    case EventLoop::Move::lost:
      loop_ = from;
      close();
      return;
  }
}

void Connection::close() noexcept {
  exchange_.reset();
  ::close(fd_);
  loop_->retire(this);
}

bool Connection::serve() {
  for (;;) {
    if (!exchange_) {
      // Between requests with nothing unread: only input can start something.
      if (!readable_) return true;
      exchange_ = std::make_unique<Exchange>();
    }
    switch (advance(*exchange_)) {
      case Step::go_on:
        continue;
      case Step::wait:
        return true;
      case Step::close:
        return false;
    }
  }
}

Connection::Step Connection::advance(Exchange& exchange) {
  switch (exchange.stage) {
    case Exchange::Stage::head:
      return read_head(exchange);
    case Exchange::Stage::body:
      return collect_body(exchange);
    case Exchange::Stage::respond:
      start_response(exchange);
      return Step::go_on;
    case Exchange::Stage::writing:
      return write_response(exchange);
  }
  return Step::close;
}

Connection::Step Connection::read_more(Exchange& exchange) {
  if (end_read_) return Step::go_on;
  if (!readable_) {
    // The socket is drained and its end of stream was reported: nothing more can come.
    if (!peer_shut_) return Step::wait;
    end_read_ = true;
    return Step::go_on;
  }
  const Received received = exchange.input.receive(fd_);
  switch (received.outcome) {
    case ReceiveOutcome::received:
      if (received.drained) {
        readable_ = false;
        stale_ = false;
      }
      if (received.end_behind) peer_shut_ = true;
      return Step::go_on;
    case ReceiveOutcome::end:
      end_read_ = true;
      readable_ = false;
      return Step::go_on;
    case ReceiveOutcome::would_block:
      readable_ = false;
      stale_ = false;
      return Step::wait;
    case ReceiveOutcome::failed:
      return Step::close;
  }
  return Step::close;
}

bool Connection::peer_gone() {
  if (end_read_) return true;
  if (readable_ || stale_) {
    switch (look_at_socket(fd_)) {
      case SocketLook::input:
        return false;  // more input: a request sent ahead, not an end
      case SocketLook::end:
      case SocketLook::failed:
        return true;
      case SocketLook::nothing:
        readable_ = false;
        stale_ = false;
        break;
    }
  }
  // Nothing is left in the socket: the end of stream, if it was reported, is all that follows.
  return peer_shut_;
}

Connection::Step Connection::read_head(Exchange& exchange) {
  for (;;) {
    const std::string_view input = exchange.input.unread();
    if (input.empty()) {
      // Between requests: the peer closing now ends the connection without a word.
      if (end_read_) return Step::close;
      if (const Step step = read_more(exchange); step != Step::go_on) return step;
      continue;
    }
    const HeadParseResult result = end_read_ ? exchange.parser.finish(input, parsed_head)
                                             : exchange.parser.parse(input, parsed_head);
    switch (result.status) {
      case HeadParseStatus::complete:
        exchange.input.consume(result.consumed);
        return start_request(exchange);
      case HeadParseStatus::incomplete:
        // Part of a head, then the end of the stream: closed without an answer.
        if (end_read_) return Step::close;
        if (const Step step = read_more(exchange); step != Step::go_on) return step;
        continue;
      case HeadParseStatus::http2_preface:
        return Step::close;
      default:
        start_automatic_answer(exchange, status_of(result.status));
        return Step::go_on;
    }
  }
}

Connection::Step Connection::start_request(Exchange& exchange) {
  const RequestHead& head = parsed_head;
  // Refused framing is a failure of reading the head: the request does not count as read.
  const std::optional<BodyFraming> framing = decide_body_framing(head);
  if (!framing) {
    start_automatic_answer(exchange, status::bad_request);
    return Step::go_on;
  }
  exchange.version = last_version_ = head.version;
  exchange.persistent = wants_persistence(head) && !framing->close_after_response;
  exchange.head_request = head.method == "HEAD";
  exchange.body = RequestBody(*framing);
  // "100 Continue" is due only if the handler reads the body.
  const bool wants_continue = expects_continue(head) && !exchange.body.empty_from_start();

  // A client that has already shut down its sending side, with nothing buffered beyond this
  // request, is gone: it gets no answer, and the handler is not started.
  const std::string_view input = exchange.input.unread();
  if (const std::optional<std::size_t> rest = exchange.body.buffered_rest(input);
      rest && *rest == input.size() && peer_gone()) {
    return Step::close;
  }
  exchange.pending = dispatch_request(routes_, head, exchange.response);
  stale_ = true;  // the handler may have blocked
  exchange.continue_expected = wants_continue && exchange.pending;
  exchange.stage = exchange.pending ? Exchange::Stage::body : Exchange::Stage::respond;
  return Step::go_on;
}

void Connection::sent_interim(Exchange& exchange) {
  // Written as soon as the handler needs a body that has not all arrived; what the socket does
  // not take now goes out in front of the response.
  exchange.continue_expected = false;
  exchange.continue_unsent = continue_response.size();
  const ssize_t sent =
      ::send(fd_, continue_response.data(), continue_response.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent > 0) exchange.continue_unsent -= static_cast<std::size_t>(sent);
  if (exchange.continue_unsent > 0) writable_ = false;
  stale_ = true;
}

Connection::Step Connection::collect_body(Exchange& exchange) {
  const PendingBody& pending = *exchange.pending;
  BodyOutcome outcome = BodyOutcome::complete;
  std::string_view body;
  if (std::optional<std::string_view> whole;
      exchange.collected.empty() && (whole = exchange.body.take_whole(exchange.input))) {
    // All of it is here: the handler reads it where it lies.
    body = *whole;
    if (body.size() > pending.request.limit) outcome = BodyOutcome::too_large;
  } else {
    for (;;) {
      const RequestBody::Piece piece = exchange.body.take(exchange.input);
      if (piece.status == RequestBody::Status::data) {
        if (piece.data.size() > pending.request.limit - exchange.collected.size()) {
          outcome = BodyOutcome::too_large;
          break;
        }
        exchange.collected.append(piece.data);
        continue;
      }
      if (piece.status == RequestBody::Status::end) break;
      if (piece.status == RequestBody::Status::error) {
        outcome = BodyOutcome::unreadable;
        break;
      }
      // More is to come.
      if (exchange.continue_expected) sent_interim(exchange);
      if (end_read_) {
        outcome = BodyOutcome::unreadable;
        break;
      }
      if (const Step step = read_more(exchange); step != Step::go_on) return step;
      exchange.waited_for_body = true;
    }
    if (outcome == BodyOutcome::complete) body = exchange.collected;
  }
  // A body that arrived after a wait, followed at once by the end of the stream: the peer has
  // gone, and the handler does not go on.
  if (outcome == BodyOutcome::complete && exchange.waited_for_body && exchange.input.empty() &&
      peer_gone()) {
    return Step::close;
  }
  if (outcome != BodyOutcome::complete) body = {};
  finish_with_body(routes_, pending, outcome, body, exchange.response);
  stale_ = true;  // the handler may have blocked
  std::string().swap(exchange.collected);
  exchange.stage = Exchange::Stage::respond;
  return Step::go_on;
}

void Connection::start_response(Exchange& exchange) {
  // Drain rule: a body the handler left unread is consumed from what is buffered plus one
  // read of what is available; if it is still incomplete, the connection closes after the
  // response.
  bool persistent = exchange.persistent;
  if (!exchange.body.skip_buffered(exchange.input)) {
    if (readable_ && !end_read_ && read_more(exchange) == Step::close) persistent = false;
    if (!exchange.body.skip_buffered(exchange.input)) persistent = false;
  }
  if (exchange.response.closes_connection) persistent = false;

  HeadWriteOptions options;
  options.version = exchange.version;
  options.head_request = exchange.head_request;
  options.add_keep_alive = persistent && exchange.version == HttpVersion::http10;
  options.date = current_http_date();
  std::span<char> buffer = ConnectionInput::response_head_buffer();
  // The expected "100 Continue" goes first when the whole body was there before the handler
  // read it, or when the socket did not take all of it.
  std::size_t interim =
      exchange.continue_expected ? continue_response.size() : exchange.continue_unsent;
  if (interim > 0) {
    std::memcpy(buffer.data(), continue_response.data() + continue_response.size() - interim,
                interim);
  }
  const std::size_t length =
      write_response_head(exchange.response, options, buffer.subspan(interim));
  const std::string_view head = rendered_head(buffer, length == 0 ? 0 : interim + length);
  exchange.write.emplace(head, !options.head_request, true, persistent);
  exchange.stage = Exchange::Stage::writing;
}

void Connection::start_automatic_answer(Exchange& exchange, std::uint16_t status) {
  std::span<char> buffer = ConnectionInput::response_head_buffer();
  const std::string_view head = rendered_head(
      buffer, write_automatic_answer(status, last_version_, current_http_date(), buffer));
  exchange.response = Response{};
  exchange.write.emplace(head, false, false, false);
  exchange.stage = Exchange::Stage::writing;
}

Connection::Step Connection::write_response(Exchange& exchange) {
  ResponseWrite& write = *exchange.write;
  if (!writable_) {
    // Blocked: a client that stops reading and goes away is let go at once, unless it sent
    // input ahead (a request to answer after this one).
    if (write.watch_peer() && peer_shut_) {
      if (!exchange.input.empty()) {
        write.stop_watching_peer();
      } else {
        const SocketLook look = look_at_socket(fd_);
        if (look == SocketLook::end) return Step::close;
        if (look == SocketLook::input) write.stop_watching_peer();
      }
    }
    // The head may not have been tried yet (the socket refused the interim response before it).
    write.keep_head();
    return Step::wait;
  }
  stale_ = true;
  switch (write.write_available(fd_, exchange.response.body)) {
    case WriteOutcome::failed:
      return Step::close;
    case WriteOutcome::blocked:
      writable_ = false;
      return Step::wait;
    case WriteOutcome::done:
      break;
  }
  if (!write.persistent() || end_read_) return Step::close;
  if (!exchange.input.empty() && !no_delay_) {
    // Requests sent ahead: the next answer follows this one before the peer can have
    // acknowledged it, and a short answer behind an unacknowledged one would wait for the
    // peer's delayed acknowledgement. Once a connection pipelines, its answers go out at once.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    no_delay_ = true;
  }
  exchange.next_request();
  return Step::go_on;
}

}  // namespace kestrel
