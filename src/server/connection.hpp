// One accepted connection: HTTP/1.x requests, one after the other, served from the events of
// its socket as one state machine.
//
// A request goes through reading its head, collecting its body (when its handler asks for it),
// and writing its response; then the next one starts. Each event runs the machine as far as
// it goes without waiting. Between requests, with nothing unread, the connection holds only its
// socket, its copy of the route table and a few flags: the request in progress and the unread
// input (an `Exchange`) exist only while there is something to keep.
#pragma once

#include <cstdint>
#include <memory>

#include "http/request_head.hpp"
#include "routing/route_table.hpp"
#include "runtime/cpu_placement.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/event_source.hpp"
#include "server/connection_socket.hpp"

namespace kestrel {

struct Exchange;

class Connection final : public EventSource {
 public:
  Connection(int fd, const RouteTable& routes, CpuPlacement::Seat seat);
  ~Connection() override;

  Verdict on_events(std::uint32_t events) noexcept override;
  void move_refused(EventLoop& here) noexcept override;

 private:
  enum class Step : unsigned char {
    go_on,
    wait,
    close,         // at once: nothing more is written
    answer_given,  // the last answer has been written and the connection does not go on
  };

  Step serve();
  Step advance(Exchange& exchange);
  Step read_head(Exchange& exchange);
  Step start_request(Exchange& exchange);
  Step collect_body(Exchange& exchange);
  Step start_response(Exchange& exchange);
  Step write_response(Exchange& exchange);
  void start_automatic_answer(Exchange& exchange, std::uint16_t status);
  // One read into the input, without waiting; go_on when bytes or the end of the stream came.
  Step read_more(Exchange& exchange);
  void send_interim(Exchange& exchange);
  // After a call that may have blocked this thread: takes in what the socket reported meanwhile.
  void resume_after_handler(Exchange& exchange);
  // The answer has gone and the connection ends. Unless the peer's end of stream is known to
  // have come, it stops sending and reads until that end before it closes: input that arrives
  // after a close (a body's rest, a request sent ahead, a byte the client writes before it
  // reads) would reset the connection, and the peer would lose the answer. Returns whether the
  // connection stays open for that.
  bool finish_after_answer();
  // Drops what the peer sends after the answer; returns whether the connection stays open.
  bool linger();
  // Between requests: now and then, asks on which CPU the peer's packets arrive, and moves to
  // the worker that the placement finds better for it when it keeps finding one.
  Verdict follow_packets() noexcept;
  // The connection is done: gives up its seat, and the loop closes it.
  Verdict close_verdict() noexcept;

  std::unique_ptr<Exchange> exchange_;
  RouteTable routes_;
  ConnectionSocket socket_;
  HttpVersion last_version_ = HttpVersion::http11;  // of the last request read
  // The answer is out and sending is shut down: reading until the peer's end of stream. The
  // connection no longer holds a seat.
  bool lingering_ = false;
  bool bulk_answers_ = false;        // the last answer was large (see follow_packets)
  std::uint8_t idle_turns_ : 6 = 0;  // times between requests since the last look at the CPU
  std::uint8_t looks_away_ : 2 = 0;  // looks in a row that found a better seat
  union {
    // Serving, after a large answer: the CPU the next request arrived on, for the next look;
    // -1 when none.
    std::int32_t arrival_cpu_ = -1;
    // Lingering (set when it starts): unread bytes dropped since the last answer.
    std::uint32_t discarded_;
  };
  CpuPlacement::Seat seat_;  // none when the workers are not pinned
};

// Starts serving an accepted, non-blocking socket on `loop`. When that cannot be done (no
// memory, the descriptor cannot be registered), the descriptor is closed.
void run_connection(int fd, const RouteTable& routes, EventLoop& loop,
                    CpuPlacement::Seat seat = {}) noexcept;

}  // namespace kestrel
