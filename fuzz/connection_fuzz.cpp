// Drives the real connection code over a socket pair, with the client's moves chosen by the
// input, and checks everything the server writes back, and what it prints, against the tests'
// response oracle: for the bytes the client sent (and whether it shut its side), the responses
// the server may give, in order and byte for byte, the lines it must print, and whether the
// connection must close or stay open.
//
// Input: byte 0 is the number n of action bytes that follow it; bytes 1..n are the actions; the
// rest is the byte stream the client sends. An action byte holds a kind (low three bits) and a
// size (high five bits, an index into `sizes`):
//   0    send the next `size` bytes of the stream, then let the server run
//   1    read everything the server has written by now (letting it run until neither side
//        moves; its end of stream too, if it comes), then send the next `size` bytes of the
//        stream and let the server run; reading stops again if it was stopped. Bytes, or a
//        request, sent after an answer the client has read, perhaps one that closed.
//   2    send `filler_sizes[index]` bytes of '&' (1 byte to 17 MiB) that are not taken from the
//        stream, then let the server run: a body's late rest, or what a client sends after an
//        answer, more than an input holds. '&' only separates form fields: no printed line
//        grows with it.
//   3    send the next `size` bytes without letting the server run (they arrive together with
//        what is sent next)
//   4    stop reading the server's output (its writes back up)
//   5    read up to `size` bytes of the server's output, letting the server run, then stop
//        reading; the largest size reads everything from now on
//   6    shut down the client's sending side, then let the server run
//   7    with a size index of 0-14: let the server run.
//        With 15: the client closes now. The actions end, the rest of the stream is not sent,
//        and the server runs once more; what the client has read is checked, whole if it was
//        reading, else as a prefix of what may come.
//        With an index of 16-31: the server's next print blocks, and while it is blocked the
//        client does the next k = index - 16 actions (0-15); then standard output takes the
//        print again. The actions after those k go on as usual, and the server runs at once.
//        Until a print comes, every run of the server may be the one that prints; if none
//        does before the client closes, the k actions are never done. While one is due, a
//        second such action only lets the server run. While the print is blocked, "let the
//        server run" serves the loop that the blocked thread lent out (the events for its
//        connection wait for it there), and a blocking action, or a close, only does that.
// When the actions are used up, the rest of the stream is sent (unless the client has shut down
// its sending side) and everything the server writes is read. Then the client closes, and the
// server must close its socket too.
//
// Resets. Over TCP, a server that closes its socket while input it has not read is waiting, or
// that input reaches afterwards, resets the connection, and the client loses the part of the
// answer it has not read yet (or its send fails). A socket pair loses nothing, so the client
// notes the same moments instead: a read, or the socket's pending error, that says the
// connection was reset (the server closed with input unread), and a send that finds the
// server's socket closed (EPIPE). The oracle allows that only where the server may let go at
// once; every other close must stop sending and read to the client's end of stream first. The
// end of stream after the last answer of a connection that closes must come before the client
// closes.
//
// The server's event loop runs on the fuzzing thread itself, through run_ready(): every step is
// taken without waiting, and "the server has nothing more to do" is exact, so runs are
// deterministic and nothing waits on the wall clock. Submissions print to descriptor 1, a pipe
// with room for every line an input can make (an input too large for that is skipped), emptied
// after each input. The server's standard error is sent to a file while it runs and must stay
// empty.
//
//
// The server, the client's socket and the blocked print are fuzz/support/connection_driver.hpp:
// this file reads the input and plays it.
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/connection.hpp"
#include "support/connection_driver.hpp"

namespace {

using namespace kestrel::fuzzing;

constexpr std::array<std::size_t, 32> sizes = {
    1,  2,  3,  4,  5,  6,  7,   8,   9,   10,  12,  14,   16,   20,   24,    28,
    32, 40, 48, 64, 80, 96, 128, 192, 256, 384, 512, 1024, 2048, 4096, 16384, 65536};

// The sizes of kind 2: small ones, a few that fill a socket or pass the head's byte limit, one
// past the body limit (2 MiB) and one past the bytes the server drops after its last answer
// before it lets a client go (16 MiB). Few are large: a large one costs a few milliseconds.
constexpr std::array<std::size_t, 32> filler_sizes = {
    1,    2,    3,     4,     5,      6,      7,      8,       10,      12,      16,
    24,   32,   48,    64,    100,    128,    256,    512,     1000,    1024,    2048,
    4096, 8192, 16384, 65536, 131072, 262144, 524288, 1048576, 2097153, 17825792};

// Kind 7 with this size index: the client closes now.
constexpr unsigned close_index = 15;

// Kind 7 with a size index from this one on asks for a blocked print.
constexpr unsigned first_blocking_index = 16;

// Calls of poll() (one run of the loop) that may still find work once the client has closed: the
// first one runs everything, so more than a few means the server spins.
constexpr int max_polls_after_close = 10;

// The client of one input: its session, the stream still to send and the actions.
struct Client {
  Session& session;
  std::string_view stream;

  void act(std::uint8_t action);
};

void Client::act(std::uint8_t action) {
  const unsigned kind = action & 7u;
  const unsigned index = action >> 3;
  const std::size_t amount = sizes[index];
  switch (kind) {
    case 0:
    case 1:
    case 3: {
      if (kind == 1) {
        const std::size_t allowance = session.read_allowance();
        session.set_read_allowance(read_everything);
        session.run_server();
        session.set_read_allowance(allowance);
      }
      const std::string_view piece = stream.substr(0, amount);
      stream.remove_prefix(piece.size());
      session.send(piece, kind != 3);
      break;
    }
    case 2:
      session.send_filler(filler_sizes[index]);
      break;
    case 4:
      session.set_read_allowance(0);
      break;
    case 5:
      session.set_read_allowance(amount == sizes.back() ? read_everything : amount);
      session.run_server();
      if (amount != sizes.back()) session.set_read_allowance(0);
      break;
    case 6:
      session.shut_down_sending();
      break;
    default:
      session.run_server();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_up_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A line printed is at most three times the bytes it was decoded from (a byte that is no
  // UTF-8 becomes a three-byte replacement), plus its line feed: a larger input could fill
  // standard output's pipe, with nobody to read it. The filler adds nothing to a line.
  if (size > stdout_room() / 4) return 0;
  Server& srv = server();
  BlockedPrint& blocking = blocked_print();
  blocking.forget_input();
  set_failure_context({});
  // The server's standard error goes to the capture file for the length of this input.
  capture_server_stderr();

  int pair[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0,
          "socketpair failed");
  const int server_fd = pair[0];
  const int client_fd = pair[1];
  kestrel::run_connection(server_fd, srv.routes, srv.loop);

  Session session(client_fd, srv.page);
  session.run_server();

  std::string printed;
  const std::size_t action_count = size == 0 ? 0 : std::min<std::size_t>(data[0], size - 1);
  const std::uint8_t* actions = size == 0 ? nullptr : data + 1;
  Client client{session, {}};
  if (size > 0) {
    client.stream = std::string_view(reinterpret_cast<const char*>(data) + 1 + action_count,
                                     size - 1 - action_count);
  }
  bool closed_early = false;
  for (std::size_t i = 0; i < action_count; ++i) {
    const std::uint8_t action = actions[i];
    const unsigned index = action >> 3;
    if ((action & 7u) == 7 && index == close_index) {
      closed_early = true;
      break;
    }
    if ((action & 7u) == 7 && index >= first_blocking_index && !blocking.armed()) {
      // The next k actions are the client's while the print is blocked.
      const std::size_t during =
          std::min<std::size_t>(index - first_blocking_index, action_count - i - 1);
      const std::uint8_t* const meanwhile = actions + i + 1;
      blocking.arm(
          [&client, meanwhile, during] {
            for (std::size_t k = 0; k < during; ++k) client.act(meanwhile[k]);
          },
          printed);
      i += during;
    }
    client.act(action);
  }
  // The rest of the stream is taken before it is sent: a print that blocks meanwhile finds
  // nothing left to send in its actions. A client that closes early sends none of it, and reads
  // on only if it was reading.
  const std::string_view rest = client.stream;
  client.stream = {};
  if (!closed_early) {
    session.send(rest, false);
    session.set_read_allowance(read_everything);
  }
  session.run_server();
  if (blocking.blocked_once()) {
    // The client's actions while a print was blocked in that run may have stopped its reading.
    if (!closed_early) session.set_read_allowance(read_everything);
    session.run_server();
  }
  blocking.disarm();
  session.take_socket_error();

  // Everything the server wrote has been read (or, if the client stopped reading, a prefix of
  // it): it is one of the outcomes the oracle allows, with standard output showing exactly the
  // accepted forms' lines, and without a reset unless the server may let the client go at once.
  const bool read_all = session.read_allowance() == read_everything || session.server_closed();
  kestrel::expected::ResponseStream& output = session.output();
  output.finish();
  take_printed(printed);
  kestrel::expected::Received received;
  received.responses = &output.responses();
  received.trailing_interims = output.trailing_interims();
  received.ending = session.server_closed() ? kestrel::expected::Ending::server_closed
                    : read_all              ? kestrel::expected::Ending::still_open
                                            : kestrel::expected::Ending::cut_short;
  received.printed = &printed;
  received.reset = session.reset();
  const kestrel::expected::Prediction& prediction = session.prediction();
  if (auto mismatch = kestrel::expected::check(prediction, received)) {
    set_failure_context(session.sent());
    fail(*mismatch + "\n  allowed:\n" + prediction.describe() +
         (session.half_closed() ? "  (the client shut its sending side)" : "") +
         (session.reset() ? "\n  (" + session.reset_how() + ")" : "") +
         (closed_early ? "\n  (the client closed early)" : "") +
         (blocking.blocked_once() ? "\n  (a print blocked)" : ""));
  }
  if (verbose()) {
    write_stderr("connection_fuzz: sent " + std::to_string(session.sent().size()) +
                 " bytes; received " + std::to_string(output.bytes_seen()) + " bytes, " +
                 std::to_string(output.finals()) + " responses to " +
                 std::to_string(prediction.exchanges.size()) + " predicted exchanges; " +
                 (session.half_closed() ? "half-closed; " : "") +
                 (blocking.blocked_once() ? "a print blocked; " : "") +
                 (closed_early ? "closed early; " : "") +
                 (session.reset() ? session.reset_how() + "; " : "") +
                 (session.server_closed() ? "server closed" : "server kept the connection") +
                 "; printed " + std::to_string(printed.size()) + " bytes\n");
  }

  // Once the client has closed, the server must let go of the connection.
  ::close(client_fd);
  for (int rounds = 0; srv.loop.run_ready() > 0; ++rounds) {
    require(rounds < max_polls_after_close, "the server keeps running after the client closed");
  }
  errno = 0;
  require(::fcntl(server_fd, F_GETFD) == -1 && errno == EBADF,
          "the server kept its socket after the client closed");
  // Nothing is printed once the client has closed.
  std::string late;
  take_printed(late);
  if (!late.empty()) {
    set_failure_context(late);
    fail("the server printed after the client closed");
  }
  const std::string said = release_server_stderr();
  if (!said.empty()) {
    set_failure_context(said);
    fail("the server wrote to standard error");
  }
  return 0;
}
