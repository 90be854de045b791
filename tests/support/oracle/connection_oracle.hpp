// What the server may answer on one connection, given what the client sent: for every request in
// turn, the responses allowed (byte for byte, the date aside), whether "100 Continue" comes first,
// what standard output shows, and whether the connection goes on, closes or waits. Where timing
// decides (the drain rule's last read, a shut-down seen before or after a write), a request has
// more than one allowed outcome. A connection that closes after an answer stops sending and reads
// to the peer's end of stream first, so that input still on its way cannot reset it; only a few
// closes may leave input unread. Written from the rules a client can observe, with no knowledge
// of the server's code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "response_stream.hpp"

namespace kestrel::expected {

// What the client did on the connection.
struct ClientMoves {
  std::string sent;           // every byte sent, in order
  bool shut_sending = false;  // the client shut down its sending side after them
};

struct ExpectedResponse {
  std::string head;  // with "date: <date>"
  std::string body;  // unless it is the page
  bool page = false;
};

enum class Interim { never, always, maybe };

// After an outcome: the next request is served; the connection closes; either; or nothing more
// comes and the connection stays open, waiting for the rest of a request.
enum class Then { goes_on, closes, either, waits };

struct Outcome {
  std::optional<ExpectedResponse> response;  // none: nothing is written
  Interim interim = Interim::never;
  std::string printed;  // standard output, before the response is written
  Then then = Then::goes_on;
  bool may_be_cut = false;  // the peer went away: the response may stop anywhere
  // The server may let go of the connection at once, with input it has not read waiting or
  // still to come (the HTTP/2 preface, the discard bound): a TCP peer sees a reset. Any other
  // close must stop sending and read to the peer's end of stream first.
  bool may_reset = false;
  std::string why;  // shown in a failure report
};

struct Exchange {
  std::string request;  // its bytes, for a failure report
  bool head_request = false;
  std::vector<Outcome> outcomes;
};

struct Prediction {
  std::vector<Exchange> exchanges;

  // Whether the i-th final response answers a HEAD request.
  bool answers_head(std::size_t i) const;
  // Responses the server owes whatever the timing.
  std::size_t responses_owed() const;
  // The most responses that may come.
  std::size_t most_responses() const;
  // A readable account, for a failure report.
  std::string describe() const;
};

// The page that GET / sends, as the tests know it.
Prediction predict(const ClientMoves& moves, std::size_t page_length);

// How the client's view of the connection ended.
enum class Ending {
  server_closed,  // everything written was read, and then the end of the stream
  still_open,     // everything written was read; the server keeps the connection open
  cut_short,      // the client stopped reading (or the connection was reset): a prefix only
};

struct Received {
  const std::vector<ReceivedResponse>* responses = nullptr;
  std::size_t trailing_interims = 0;
  Ending ending = Ending::server_closed;
  const std::string* printed = nullptr;  // standard output of this connection, when known
  // The server let go of its socket while input it had not read was waiting, or sent more came
  // after: over TCP a reset, which may take away the part of the answer not read yet. Only an
  // outcome that may close at once allows it.
  bool reset = false;
};

// Empty when what was received is one of the allowed outcomes; otherwise what differs.
std::optional<std::string> check(const Prediction& prediction, const Received& received);

// The same for what `stream` has received (finished, or cut short by `ending`).
std::optional<std::string> check(const Prediction& prediction, const ResponseStream& stream,
                                 Ending ending, const std::string* printed = nullptr);

}  // namespace kestrel::expected
