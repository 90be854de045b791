#include "server/connection.hpp"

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
#include "runtime/cpu_affinity.hpp"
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

// Bytes a connection drops after its last answer while it waits for the peer's end of stream,
// counted from the first byte it left unread; a peer that sends more than this without
// reading is let go with a reset (and may lose the part of the answer it had not read).
constexpr std::uint32_t lingering_discard_limit = 16u * 1024 * 1024;

// Between requests, a connection looks at the CPU its client's packets arrive on once in this
// many turns (a look costs a system call), and moves after this many looks in a row find a
// better seat, so that a passing visit does not move it.
constexpr std::uint8_t turns_between_looks = 32;
constexpr std::uint8_t looks_before_moving = 2;

// An answer this large keeps the client's CPU busy reading it, and costs far more than a look:
// after one, the connection looks where its client runs at the next idle turn, by the CPU the
// next request arrived on.
constexpr std::size_t bulk_answer_size = 64 * 1024;

// A head that does not fit its buffer cannot be sent: that connection's task fails.
std::string_view rendered_head(std::span<char> buffer, std::size_t length) {
  if (length == 0) {
    throw TaskFailure("a response head does not fit in " + std::to_string(response_head_capacity) +
                      " bytes");
  }
  return std::string_view(buffer.data(), length);
}

}  // namespace

// An idle connection is this object alone: with the allocator's 8-byte header it takes an
// 80-byte block of the heap, and one field more would take the next size.
static_assert(sizeof(Connection) <= 72, "an idle connection outgrows its 80-byte allocation");

Connection::Connection(int fd, const RouteTable& routes, CpuPlacement::Seat seat)
    : routes_(routes), socket_(fd), seat_(seat) {}

Connection::~Connection() = default;

void run_connection(int fd, const RouteTable& routes, EventLoop& loop,
                    CpuPlacement::Seat seat) noexcept {
  Connection* connection = new (std::nothrow) Connection(fd, routes, seat);
  if (connection && loop.add(fd, *connection) == 0) return;
  if (CpuPlacement* placement = CpuPlacement::of_workers()) placement->leave(seat);
  ::close(fd);
  delete connection;
}

Verdict Connection::close_verdict() noexcept {
  if (CpuPlacement* placement = CpuPlacement::of_workers()) placement->leave(seat_);
  return Verdict::close();
}

Verdict Connection::on_events(std::uint32_t events) noexcept {
  socket_.note_events(events);
  if (lingering_) return linger() ? Verdict::stay() : close_verdict();
  // After a large answer, where the client runs is read when its next request arrives, before
  // the request is: the request's packets come from the client's CPU, while the
  // acknowledgements of a large answer are often processed on the server's. The look that uses
  // it comes once the connection is idle again, where a move that is refused leaves nothing
  // unread.
  if (bulk_answers_ && !exchange_ && socket_.input_reported() && CpuPlacement::of_workers()) {
    arrival_cpu_ = incoming_cpu(socket_.fd());
    idle_turns_ = turns_between_looks - 1;
  }
  Step step = Step::close;
  try {
    step = serve();
    if (step == Step::wait && exchange_) {
      if (exchange_->idle()) {
        exchange_.reset();
      } else {
        exchange_->keep_for_wait();
      }
    }
  } catch (...) {
    // A handler that failed (a print that failed), or no memory: only this connection ends.
    report_current_task_failure();
    step = Step::close;
  }
  switch (step) {
    case Step::wait:
      if (!exchange_ && CpuPlacement::of_workers()) return follow_packets();
      return Verdict::stay();
    case Step::answer_given:
      return finish_after_answer() ? Verdict::stay() : close_verdict();
    default:
      exchange_.reset();
      return close_verdict();
  }
}

Verdict Connection::follow_packets() noexcept {
  // One look every few requests finds a connection whose client thread has settled on another
  // CPU, and two looks in a row keep a passing visit from moving it.
  if (++idle_turns_ < turns_between_looks) return Verdict::stay();
  idle_turns_ = 0;
  CpuPlacement& placement = *CpuPlacement::of_workers();
  const int cpu = bulk_answers_ && arrival_cpu_ >= 0 ? arrival_cpu_ : incoming_cpu(socket_.fd());
  arrival_cpu_ = -1;
  const CpuPlacement::Seat best = placement.reconsider(cpu, seat_, bulk_answers_);
  if (best.worker == seat_.worker) {
    placement.take(seat_, best);  // its client may have moved
    looks_away_ = 0;
    return Verdict::stay();
  }
  if (++looks_away_ < looks_before_moving) return Verdict::stay();
  looks_away_ = 0;
  // Taken now: once moved, the connection may be served on the other worker at once. A move
  // that is not made gives the worker's part of the seat back (move_refused).
  return Verdict::move_to(*placement.take(seat_, best));
}

void Connection::move_refused(EventLoop& here) noexcept {
  CpuPlacement* placement = CpuPlacement::of_workers();
  if (!placement || lingering_) return;
  placement->take(seat_, CpuPlacement::Seat{seat_.client, placement->worker_of(&here)});
}

bool Connection::finish_after_answer() {
  // The input left unread counts toward the bound from its first byte.
  const std::size_t unread = exchange_ ? exchange_->input.unread().size() : 0;
  exchange_.reset();
  // The peer's end of stream has been read, or reported right behind input that has all been
  // read: nothing can arrive any more, and a plain close leaves the answer whole.
  if (socket_.end_read() || (socket_.end_reported() && !socket_.input_reported())) return false;
  // Otherwise the peer may still write, whether or not anything is unread now: a body's rest,
  // or a request it sent before it saw this answer, can be on its way.
  if (unread > lingering_discard_limit || !socket_.shut_down_sending()) return false;
  // No longer serving: the seat goes at once.
  if (CpuPlacement* placement = CpuPlacement::of_workers()) placement->leave(seat_);
  lingering_ = true;
  discarded_ = static_cast<std::uint32_t>(unread);
  return linger();
}

bool Connection::linger() {
  switch (socket_.discard_input(discarded_, lingering_discard_limit)) {
    case ConnectionSocket::Discard::nothing_more_now:
      return true;
    case ConnectionSocket::Discard::end:
    case ConnectionSocket::Discard::failed:
      return false;
  }
  return false;
}

Connection::Step Connection::serve() {
  for (;;) {
    if (!exchange_) {
      // Between requests with nothing unread: only input can start something.
      if (!socket_.input_reported()) return Step::wait;
      exchange_ = std::make_unique<Exchange>();
    }
    const Step step = advance(*exchange_);
    if (step != Step::go_on) return step;
  }
}

Connection::Step Connection::advance(Exchange& exchange) {
  switch (exchange.stage) {
    case Exchange::Stage::head:
      return read_head(exchange);
    case Exchange::Stage::body:
      return collect_body(exchange);
    case Exchange::Stage::respond:
      return start_response(exchange);
    case Exchange::Stage::writing:
      return write_response(exchange);
  }
  return Step::close;
}

Connection::Step Connection::read_more(Exchange& exchange) {
  switch (socket_.read(exchange.input)) {
    case ConnectionSocket::Read::got:
    case ConnectionSocket::Read::end:
      return Step::go_on;
    case ConnectionSocket::Read::nothing:
      return Step::wait;
    case ConnectionSocket::Read::failed:
      return Step::close;
  }
  return Step::close;
}

Connection::Step Connection::read_head(Exchange& exchange) {
  for (;;) {
    const std::string_view input = exchange.input.unread();
    if (input.empty()) {
      // Between requests: the peer closing now ends the connection without a word.
      if (socket_.end_read()) return Step::close;
      if (const Step step = read_more(exchange); step != Step::go_on) return step;
      continue;
    }
    const HeadParseResult result = socket_.end_read() ? exchange.parser.finish(input, parsed_head)
                                                      : exchange.parser.parse(input, parsed_head);
    switch (result.status) {
      case HeadParseStatus::complete:
        exchange.input.consume(result.consumed);
        return start_request(exchange);
      case HeadParseStatus::incomplete:
        // Part of a head, then the end of the stream: closed without an answer.
        if (socket_.end_read()) return Step::close;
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
      rest && *rest == input.size() && socket_.peer_gone()) {
    return Step::close;
  }
  exchange.pending = dispatch_request(routes_, head, exchange.response);
  resume_after_handler(exchange);
  exchange.continue_expected = wants_continue && exchange.pending;
  exchange.stage = exchange.pending ? Exchange::Stage::body : Exchange::Stage::respond;
  return Step::go_on;
}

void Connection::resume_after_handler(Exchange& exchange) {
  if (socket_.resume_after_call()) exchange.handler_waited = true;
}

void Connection::send_interim(Exchange& exchange) {
  // Written as soon as the handler needs a body that has not all arrived; what the socket does
  // not take now goes out in front of the response.
  exchange.continue_expected = false;
  exchange.continue_unsent = continue_response.size() - socket_.send_some(continue_response);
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
      if (exchange.continue_expected) send_interim(exchange);
      if (socket_.end_read()) {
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
      socket_.peer_gone()) {
    return Step::close;
  }
  if (outcome != BodyOutcome::complete) body = {};
  finish_with_body(routes_, pending, outcome, body, exchange.response);
  resume_after_handler(exchange);
  std::string().swap(exchange.collected);
  exchange.stage = Exchange::Stage::respond;
  return Step::go_on;
}

Connection::Step Connection::start_response(Exchange& exchange) {
  // Drain rule: a body the handler left unread is consumed from what is buffered plus one
  // read of what is available; if it is still incomplete, the connection closes after the
  // response. The read is made even if no event has reported input: a thread that blocked in
  // the handler may not have heard of it yet.
  bool persistent = exchange.persistent;
  if (!exchange.body.skip_buffered(exchange.input)) {
    if (socket_.read_now(exchange.input) == ConnectionSocket::Read::failed) persistent = false;
    if (!exchange.body.skip_buffered(exchange.input)) persistent = false;
  }
  if (exchange.response.closes_connection) persistent = false;
  // A handler that waited (a print that blocked) gave the peer time to go away: a peer that has
  // shut down its sending side, with nothing unread, gets nothing more.
  if (exchange.handler_waited && exchange.input.empty() && socket_.peer_gone()) {
    return Step::close;
  }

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
  return Step::go_on;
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
  if (!socket_.writable()) {
    // Blocked: a client that stops reading and goes away is let go at once, unless it sent
    // input ahead (a request to answer after this one).
    if (write.watch_peer() && socket_.end_reported()) {
      if (!exchange.input.empty()) {
        write.stop_watching_peer();
      } else {
        const ConnectionSocket::Look look = socket_.look();
        if (look == ConnectionSocket::Look::end) return Step::close;
        if (look == ConnectionSocket::Look::input) write.stop_watching_peer();
      }
    }
    return Step::wait;
  }
  switch (socket_.write(write, exchange.response.body)) {
    case WriteOutcome::failed:
      return Step::close;
    case WriteOutcome::blocked:
      return Step::wait;
    case WriteOutcome::done:
      break;
  }
  if (!write.persistent() || socket_.end_read()) return Step::answer_given;
  bulk_answers_ = !exchange.head_request && exchange.response.body.size() >= bulk_answer_size;
  // Requests sent ahead: the next answer follows this one before the peer can have
  // acknowledged it, and a short answer behind an unacknowledged one would wait for the
  // peer's delayed acknowledgement. Once a connection pipelines, its answers go out at once.
  if (!exchange.input.empty()) socket_.send_without_delay();
  exchange.next_request();
  return Step::go_on;
}

}  // namespace kestrel
