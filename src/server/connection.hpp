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
#include "runtime/event_loop.hpp"
#include "runtime/event_source.hpp"

namespace kestrel {

struct Exchange;

class Connection final : public EventSource {
 public:
  Connection(int fd, const RouteTable& routes, EventLoop& loop);
  ~Connection() override;

  void on_events(std::uint32_t events) noexcept override;

 private:
  enum class Step : unsigned char { go_on, wait, close };

  bool serve();
  Step advance(Exchange& exchange);
  Step read_head(Exchange& exchange);
  Step start_request(Exchange& exchange);
  Step collect_body(Exchange& exchange);
  Step write_response(Exchange& exchange);
  void start_response(Exchange& exchange);
  void start_automatic_answer(Exchange& exchange, std::uint16_t status);
  // One read into the input, without waiting; go_on when bytes or the end of the stream came.
  Step read_more(Exchange& exchange);
  // Whether the peer has shut down its sending side with nothing left unread in the socket.
  bool peer_gone();
  void sent_interim(Exchange& exchange);
  // Between requests: now and then, asks on which CPU the peer's packets arrive, and moves to
  // that CPU's worker when they keep arriving away from this one. The connection may be served
  // by the other worker as soon as it has moved: nothing may touch it after this call.
  void follow_packets() noexcept;
  void close() noexcept;

  EventLoop* loop_;
  std::unique_ptr<Exchange> exchange_;
  RouteTable routes_;
  int fd_;
  HttpVersion last_version_ = HttpVersion::http11;  // of the last request read
  // Input may be waiting in the socket: an event said so and no read has drained it since. A
  // socket that already holds input when it is registered reports it in its first event.
  bool readable_ = false;
  bool writable_ = true;    // the socket may take more: no write has been refused since
  bool peer_shut_ = false;  // the peer's end of stream (or a reset) was reported
  bool end_read_ = false;   // a read returned the end of the stream
  // Since the last read that drained the socket, the connection has written or run a handler
  // (which may have blocked): what it knew of the peer must be asked again.
  bool stale_ = false;
  bool no_delay_ = false;  // answers are sent without waiting for earlier ones to be acknowledged
  std::uint8_t idle_turns_ = 0;  // times between requests since the last look at the CPU
  std::uint8_t looks_away_ = 0;  // looks in a row that found the packets on another CPU
};

// Starts serving an accepted, non-blocking socket on `loop`. When that cannot be done (no
// memory, the descriptor cannot be registered), the descriptor is closed.
void run_connection(int fd, const RouteTable& routes, EventLoop& loop) noexcept;

}  // namespace kestrel
