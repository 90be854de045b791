/*
 * Sends generated scripts over many connections at once and checks what comes back against an
 * oracle. run works in batches: it launches scripts, lets step drive them until none is active,
 * then tests on a fresh connection that the server still serves its page. Within step, a
 * connection first receives, then sends what its script permits, then is evaluated for an ending.
 * Every ending goes through finish, which judges, tallies and closes it. A script depends on the
 * seed and the connection id, so replay can rebuild a single one and print it in detail.
 */
#include "storm_driver.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection_oracle.hpp"
#include "connection_script.hpp"
#include "printable_bytes.hpp"
#include "response_stream.hpp"
#include "server_probe.hpp"

namespace kestrel::stress {
namespace {

using testing::printable_bytes;

// The values index both outcome_names and Stats::outcomes, so an entry added here needs its name
// at the same position and a larger array size there.
enum class Outcome {
  answered,  // every request answered, closed by us
  closed_by_server,
  reset_by_server,
  cut,  // we closed in the middle of a request
  reset_by_us,
  quiet,    // nothing more came for a while; given up
  stalled,  // an exchange that the server owed an answer to got none in time
  connect_failed,
  anomaly,
};

constexpr std::array<std::string_view, 9> outcome_names = {
    "answered in full",   "closed by server", "reset by server", "cut by us", "reset by us",
    "dropped when quiet", "stalled",          "connect failed",  "anomaly"};

// Responses counted by status; the 200s also by what they carried.
struct Tally {
  // Interim answers are counted under 100, next to the final statuses.
  std::map<int, std::uint64_t> statuses;
  std::uint64_t pages = 0;
  std::uint64_t head_answers = 0;
  std::uint64_t forms_accepted = 0;
};

struct Stats {
  // Grows at launch by the number of requests in the script, before any of them is sent.
  std::uint64_t requests = 0;
  std::uint64_t connections = 0;
  std::uint64_t half_closed = 0;
  std::uint64_t pristine_connections = 0;
  std::uint64_t batches = 0;
  Tally responses;
  std::array<std::uint64_t, outcome_names.size()> outcomes{};
  std::vector<std::string> anomalies;
  std::vector<std::string> stalls;
};

// Joins the pieces into the byte stream the server would see if the script ran to its end.
std::string all_pieces(const Script& script) {
  std::string bytes;
  for (const Piece& piece : script.pieces) bytes += piece.data;
  return bytes;
}

// Must stay at one address, because the stream's callback captures this; that is why it is held
// through unique_ptr. The declaration order matters too: planned is computed from script, so
// script has to be initialised first. known_page must already be filled.
struct Connection {
  explicit Connection(Script s)
      : script(std::move(s)),
        planned(expected::predict({all_pieces(script), script.ending == Ending::half_close},
                                  known_page.size())),
        stream(known_page, [this](std::size_t i) { return planned.answers_head(i); }) {}

  Script script;
  // What the oracle allows if the whole script is sent; it says which answers are to HEAD.
  expected::Prediction planned;
  expected::ResponseStream stream;
  std::string sent;  // what was sent, for the oracle's final word
  int fd = -1;
  bool connected = false;
  // Index of the piece being sent, with offset counting the bytes of it already gone. An index
  // equal to the number of pieces means that everything was sent.
  std::size_t piece = 0;
  std::size_t offset = 0;
  Clock::time_point started;
  Clock::time_point last_activity;
  // Earliest moment at which the current piece may start.
  Clock::time_point next_send;
  bool reset_armed = false;
  Clock::time_point reset_at;
  bool sending_done = false;
  // Set when send reports a real error. finish then no longer treats a close by the server as one
  // to be checked to the end.
  bool send_failed = false;
  bool shut_write = false;
  // Set by an orderly close and by a read error alike; after it nothing more is read or sent.
  bool eof = false;
  bool peer_reset = false;
  bool finished = false;
  std::string log;  // replay mode: everything received
};

class Storm {
 public:
  explicit Storm(const Options& options) : options_(options) {}

  int run() {
    const auto start = Clock::now();
    std::fprintf(stderr, "request_storm: seed %llu, %llu requests, %zu connections\n",
                 static_cast<unsigned long long>(options_.seed),
                 static_cast<unsigned long long>(options_.requests), options_.connections);
    if (!wait_for_server(10'000)) {
      std::fprintf(stderr, "request_storm: the server does not accept connections\n");
      return 1;
    }
    std::string why;
    if (!check_page(why, options_.check_timeout_ms)) {
      std::fprintf(stderr, "request_storm: the first GET / failed: %s\n", why.c_str());
      return 1;
    }
    std::fprintf(stderr, "request_storm: page of %zu bytes\n", known_page.size());

    // A replay runs one connection and returns before any batch starts.
    if (options_.replay) return replay(*options_.replay);

    std::uint64_t launched = 0;
    std::uint64_t next_id = 0;
    for (std::uint64_t batch = 1; launched < options_.requests; ++batch) {
      // Batches are measured in requests: 2500 requests in batches of 1000 end at 1000, 2000 and
      // 2500. A script can hold several requests, so launched may pass the mark a little.
      const std::uint64_t batch_end = std::min(options_.requests, batch * options_.batch);
      // The second condition drains all open connections before the check, so the fresh connection
      // is tested with no storm traffic beside it.
      while (launched < batch_end || !active_.empty()) {
        while (active_.size() < options_.connections && launched < batch_end) {
          Script script = build_script(options_.seed, next_id++);
          launched += script.requests;
          launch(std::move(script));
        }
        step();
      }
      const bool alive = options_.pid == 0 || process_alive(options_.pid);
      // A dead process or a failed page check stops the run at once. Anomalies let it go on and
      // turn the result into a failure at the end; stalls are reported but do not change the exit
      // code.
      if (!alive || !check_page(why, options_.check_timeout_ms)) {
        if (alive) {
          std::fprintf(stderr,
                       "request_storm: FAILED after batch %llu (seed %llu, connections up to "
                       "%llu): GET / on a fresh connection: %s\n",
                       static_cast<unsigned long long>(batch),
                       static_cast<unsigned long long>(options_.seed),
                       static_cast<unsigned long long>(next_id - 1), why.c_str());
        } else {
          std::fprintf(stderr,
                       "request_storm: FAILED after batch %llu (seed %llu, connections up to "
                       "%llu): the server process %ld has died\n",
                       static_cast<unsigned long long>(batch),
                       static_cast<unsigned long long>(options_.seed),
                       static_cast<unsigned long long>(next_id - 1), options_.pid);
        }
        summary(start);
        return 1;
      }
      ++stats_.batches;
      std::fprintf(
          stderr, "request_storm: batch %llu checked: %llu requests, %zu anomalies, %.1f s\n",
          static_cast<unsigned long long>(batch), static_cast<unsigned long long>(launched),
          stats_.anomalies.size(), seconds_since(start));
    }
    summary(start);
    if (!stats_.anomalies.empty()) {
      std::fprintf(stderr, "request_storm: FAILED: %zu anomalies (seed %llu)\n",
                   stats_.anomalies.size(), static_cast<unsigned long long>(options_.seed));
      return 1;
    }
    return 0;
  }

 private:
  int replay(std::uint64_t id) {
    Script script = build_script(options_.seed, id);
    std::printf("connection %llu: %zu requests, %s, ending %d, %s\n",
                static_cast<unsigned long long>(id), script.requests,
                script.sequential ? "one at a time" : "pipelined", static_cast<int>(script.ending),
                script.pristine ? "pristine" : "not pristine");
    for (std::size_t i = 0; i < script.pieces.size(); ++i) {
      const Piece& piece = script.pieces[i];
      std::printf("piece %zu (%zu bytes, after %d ms, waits for %zu answers): %s\n", i,
                  piece.data.size(), piece.delay_ms, piece.wait_for,
                  printable_bytes(piece.data, 4000).c_str());
    }
    if (script.ending == Ending::reset) {
      std::printf("reset after piece %zu, %d ms later\n", script.reset_after_piece,
                  script.reset_delay_ms);
    }
    // Set before the launch, so that receive logs every byte and finish prints the log.
    replaying_ = true;
    launch(std::move(script));
    while (!active_.empty()) step();
    for (auto [status, count] : stats_.responses.statuses) {
      std::printf("status %d: %llu\n", status, static_cast<unsigned long long>(count));
    }
    for (std::size_t i = 0; i < outcome_names.size(); ++i) {
      if (stats_.outcomes[i]) std::printf("outcome: %s\n", std::string(outcome_names[i]).c_str());
    }
    for (auto& text : stats_.anomalies) std::printf("%s\n", text.c_str());
    for (auto& text : stats_.stalls) std::printf("%s\n", text.c_str());
    return stats_.anomalies.empty() ? 0 : 1;
  }

  void launch(Script script) {
    auto connection = std::make_unique<Connection>(std::move(script));
    Connection& c = *connection;
    ++stats_.connections;
    stats_.requests += c.script.requests;
    if (c.script.pristine) ++stats_.pristine_connections;
    if (c.script.ending == Ending::half_close) ++stats_.half_closed;
    c.started = c.last_activity = c.next_send = Clock::now();
    c.fd = start_connect();
    // A connection that fails right away is finished here and does not enter active_; it is
    // already in the connection and request counts.
    if (c.fd < 0) {
      finish(c, Outcome::connect_failed);
      return;
    }
    active_.push_back(std::move(connection));
  }

  // Tells whether the current piece may go out now. step uses it to ask for POLLOUT and
  // send_pieces to loop, so both follow the same rule.
  bool wants_to_send(const Connection& c, Clock::time_point now) const {
    if (!c.connected || c.sending_done || c.reset_armed || c.eof) return false;
    // The pieces before index reset_after_piece are sent, then sending stops: a value of 2 lets
    // pieces 0 and 1 out.
    if (c.script.ending == Ending::reset && c.piece == c.script.reset_after_piece) return false;
    if (c.piece >= c.script.pieces.size()) return false;
    const Piece& piece = c.script.pieces[c.piece];
    // Delay and answer count hold back only the start of a piece; one that is partly sent goes on
    // without waiting.
    if (c.offset == 0) {
      if (now < c.next_send) return false;
      // A pristine script waits for the answers it is owed until evaluate calls it stalled. Any
      // other script may not get them, so it sends on after quiet_ms of silence.
      if (c.stream.finals() < piece.wait_for &&
          (c.script.pristine || ms_between(c.last_activity, now) < options_.quiet_ms)) {
        return false;
      }
    }
    return true;
  }

  void step() {
    auto now = Clock::now();
    std::vector<pollfd> entries;
    entries.reserve(active_.size());
    long long timeout = 20;
    for (auto& c : active_) {
      // A socket at end of stream stays readable, so polling it for input would wake the loop
      // every time.
      short events = c->eof ? 0 : POLLIN;
      if (!c->connected || wants_to_send(*c, now)) events |= POLLOUT;
      entries.push_back(pollfd{c->fd, events, 0});
      if (c->connected && !c->sending_done && c->piece < c->script.pieces.size() &&
          c->offset == 0) {
        // Shortens the wait to the next planned send: one due in 7 ms gives 7, an overdue one 0.
        // The lower bound matters, since poll takes a negative timeout as waiting forever.
        timeout = std::min(timeout, std::max(0LL, ms_between(now, c->next_send)));
      }
      if (c->reset_armed) timeout = std::min(timeout, std::max(0LL, ms_between(now, c->reset_at)));
    }
    ::poll(entries.data(), entries.size(), static_cast<int>(timeout));
    now = Clock::now();
    // entries and active_ share their indexes, so nothing may be removed during this loop; finish
    // only marks a connection and the erase below removes it.
    for (std::size_t i = 0; i < active_.size(); ++i) {
      Connection& c = *active_[i];
      const short revents = entries[i].revents;
      if (!c.connected) {
        if (revents == 0) {
          if (ms_between(c.started, now) > options_.deadline_ms) finish(c, Outcome::connect_failed);
          continue;
        }
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
          finish(c, Outcome::connect_failed);
          continue;
        }
        c.connected = true;
        // Time spent connecting must not count as silence or use up the first piece's delay.
        c.last_activity = c.next_send = now;
      }
      // Receiving comes first because a new answer may release a piece that waits for it. Each
      // stage can finish the connection, hence the tests in between.
      if (revents & (POLLIN | POLLERR | POLLHUP)) receive(c, now);
      if (c.finished) continue;
      send_pieces(c, now);
      if (c.finished) continue;
      evaluate(c, now);
    }
    std::erase_if(active_, [](const std::unique_ptr<Connection>& c) { return c->finished; });
  }

  void receive(Connection& c, Clock::time_point now) {
    char buffer[262144];
    // At most 8 reads of 256 KiB, 2 MiB in all, so one busy connection cannot hold up the others.
    // What remains is reported by the next poll.
    for (int rounds = 0; rounds < 8 && !c.eof; ++rounds) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        c.eof = true;
        // Other read errors also end the connection, but they count as a close rather than a
        // reset.
        c.peer_reset = errno == ECONNRESET;
        return;
      }
      if (n == 0) {
        c.eof = true;
        return;
      }
      c.last_activity = now;
      const std::string_view data(buffer, static_cast<std::size_t>(n));
      if (replaying_) c.log.append(data);
      if (!c.stream.feed(data)) {
        finish(c, Outcome::anomaly);
        return;
      }
      if (static_cast<std::size_t>(n) < sizeof buffer) return;
    }
  }

  void send_pieces(Connection& c, Clock::time_point now) {
    while (wants_to_send(c, now)) {
      const Piece& piece = c.script.pieces[c.piece];
      // An empty piece sends nothing and just moves on to the next one.
      if (c.offset < piece.data.size()) {
        const ssize_t n = ::send(c.fd, piece.data.data() + c.offset, piece.data.size() - c.offset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) return;
          // Sending is over, but reading continues: answers that were already on their way can
          // still arrive.
          c.send_failed = true;
          c.sending_done = true;
          return;
        }
        // Records just the bytes the socket accepted, because finish bases its prediction on them.
        c.sent.append(piece.data, c.offset, static_cast<std::size_t>(n));
        c.offset += static_cast<std::size_t>(n);
        c.last_activity = now;
        if (c.offset < piece.data.size()) return;
      }
      ++c.piece;
      c.offset = 0;
      if (c.piece < c.script.pieces.size()) {
        // The delay counts from the moment the previous piece was fully sent.
        c.next_send = now + std::chrono::milliseconds(c.script.pieces[c.piece].delay_ms);
      }
    }
    // Armed once, when the last piece before the reset has gone; evaluate carries it out when
    // reset_at comes.
    if (c.script.ending == Ending::reset && c.piece == c.script.reset_after_piece &&
        !c.reset_armed) {
      c.reset_armed = true;
      c.reset_at = now + std::chrono::milliseconds(c.script.reset_delay_ms);
    }
    if (c.piece >= c.script.pieces.size()) c.sending_done = true;
  }

  // Decides whether the connection is over; the first rule that applies wins, so the order
  // matters. A pending reset holds back every other ending until its time, unless the server
  // closed first. End of stream is tested before the complete answer, so a server that answers and
  // closes is recorded as having closed.
  void evaluate(Connection& c, Clock::time_point now) {
    if (c.reset_armed && !c.eof) {
      if (now >= c.reset_at) finish(c, Outcome::reset_by_us);
      return;
    }
    if (c.script.ending == Ending::cut && c.sending_done) {
      finish(c, Outcome::cut);
      return;
    }
    if (c.eof) {
      finish(c, c.peer_reset ? Outcome::reset_by_server : Outcome::closed_by_server);
      return;
    }
    if (c.sending_done && c.script.ending == Ending::half_close && !c.shut_write) {
      ::shutdown(c.fd, SHUT_WR);
      c.shut_write = true;
      // Half-closing counts as activity, giving the server a full period to react.
      c.last_activity = now;
    }
    // All answers are in and no partial response is pending, so we close.
    if (c.sending_done && c.stream.finals() >= c.script.requests && c.stream.idle()) {
      finish(c, Outcome::answered);
      return;
    }
    const long long silent = ms_between(c.last_activity, now);
    // Silence is an acceptable end for a script that is not pristine. quiet_ms is enough once
    // everything has been sent; with pieces left it takes deadline_ms.
    if (!c.script.pristine && silent >= options_.quiet_ms &&
        (c.sending_done || silent >= options_.deadline_ms)) {
      finish(c, Outcome::quiet);
      return;
    }
    // A pristine script is owed its answers, so silence here is a stall. The 30 s limit ends
    // connections that still trickle.
    if (silent >= options_.deadline_ms || ms_between(c.started, now) >= 30'000) {
      finish(c, c.script.pristine ? Outcome::stalled : Outcome::quiet);
    }
  }

  std::string describe(const Connection& c) const {
    return "seed " + std::to_string(options_.seed) + ", connection " + std::to_string(c.script.id) +
           " (replay: --seed " + std::to_string(options_.seed) + " --replay " +
           std::to_string(c.script.id) + ")";
  }

  // Runs once per connection. The outcome may still turn into an anomaly on the way, so it is
  // counted after the checks, and the socket is closed last.
  void finish(Connection& c, Outcome outcome) {
    if (c.finished) return;
    c.finished = true;
    // Read before the stream is told that no more input will come.
    const bool partial = !c.stream.idle();
    c.stream.finish();
    if (outcome == Outcome::closed_by_server && partial && c.script.ending == Ending::normal &&
        !c.send_failed) {
      // A clean close in the middle of a response that nobody interrupted.
      outcome = Outcome::anomaly;
      record_anomaly(c, "the server closed in the middle of a response: " +
                            printable_bytes(c.stream.responses().back().head, 300));
    } else if (outcome == Outcome::anomaly) {
      record_anomaly(c, c.stream.fault());
    } else if (outcome == Outcome::stalled) {
      std::string text = "stall: " + describe(c) + ": " + std::to_string(c.stream.finals()) +
                         " of " + std::to_string(c.script.requests) + " answers after sending " +
                         std::to_string(c.piece) + " of " + std::to_string(c.script.pieces.size()) +
                         " pieces";
      // The first 20 are printed as they happen; all of them are kept for the totals.
      if (stats_.stalls.size() < 20) std::fprintf(stderr, "request_storm: %s\n", text.c_str());
      stats_.stalls.push_back(std::move(text));
    }
    if (outcome != Outcome::anomaly && outcome != Outcome::connect_failed) {
      // The oracle's word on what was sent: a close seen in full is checked to the end, any other
      // ending as far as the answers go.
      const bool shut = c.shut_write;
      // Predicted afresh from the bytes that really went out, since a cut, a reset or a failed
      // send can leave the script unfinished and planned assumes all of it.
      const expected::Prediction actual = expected::predict({c.sent, shut}, known_page.size());
      const bool whole = outcome == Outcome::closed_by_server && !c.send_failed;
      if (auto mismatch = expected::check(
              actual, c.stream,
              whole ? expected::Ending::server_closed : expected::Ending::cut_short)) {
        outcome = Outcome::anomaly;
        record_anomaly(c, *mismatch);
      }
    }
    // Comes after the judgement, so answers on anomalous connections are counted as well.
    tally(c);
    ++stats_.outcomes[static_cast<std::size_t>(outcome)];
    if (c.fd >= 0) {
      if (outcome == Outcome::reset_by_us) {
        close_with_reset(c.fd);
      } else {
        ::close(c.fd);
      }
      c.fd = -1;
    }
    if (replaying_)
      std::printf("received %zu bytes: %s\n", c.log.size(), printable_bytes(c.log, 8000).c_str());
  }

  void tally(const Connection& c) {
    Tally& t = stats_.responses;
    const auto& responses = c.stream.responses();
    for (std::size_t i = 0; i < responses.size(); ++i) {
      const expected::ReceivedResponse& r = responses[i];
      if (r.interims_before) t.statuses[100] += r.interims_before;
      if (!r.complete) continue;
      // In "HTTP/1.1 200 OK" the version takes positions 0 to 7 and the space 8, so the three
      // digits start at 9.
      const int status = std::stoi(r.head.substr(9, 3));
      ++t.statuses[status];
      if (status != 200) continue;
      // A 200 with the page as body is a fetch; one that answers a HEAD is recognised by its
      // position in the plan; what remains is an accepted form.
      if (r.page) {
        ++t.pages;
      } else if (c.planned.answers_head(i)) {
        ++t.head_answers;
      } else {
        ++t.forms_accepted;
      }
    }
    // Interim answers with no final one after them belong to no response, so they are added
    // separately.
    if (c.stream.trailing_interims()) t.statuses[100] += c.stream.trailing_interims();
  }

  void record_anomaly(const Connection& c, const std::string& what) {
    std::string text = "anomaly: " + describe(c) + ": " + what;
    if (stats_.anomalies.size() < 20) std::fprintf(stderr, "request_storm: %s\n", text.c_str());
    stats_.anomalies.push_back(std::move(text));
  }

  void summary(Clock::time_point start) {
    const double elapsed = seconds_since(start);
    std::printf("request_storm summary (seed %llu)\n",
                static_cast<unsigned long long>(options_.seed));
    std::printf(
        "  requests sent:      %llu on %llu connections (%zu at a time), %llu of them "
        "pristine connections\n",
        static_cast<unsigned long long>(stats_.requests),
        static_cast<unsigned long long>(stats_.connections), options_.connections,
        static_cast<unsigned long long>(stats_.pristine_connections));
    std::printf("  responses:         ");
    std::uint64_t total = 0;
    for (auto [status, count] : stats_.responses.statuses) {
      std::printf(" %d: %llu", status, static_cast<unsigned long long>(count));
      // Interim answers are shown but left out of the total of final ones.
      if (status != 100) total += count;
    }
    std::printf(" (final: %llu; the 200s: %llu pages, %llu HEAD answers, %llu forms accepted)\n",
                static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(stats_.responses.pages),
                static_cast<unsigned long long>(stats_.responses.head_answers),
                static_cast<unsigned long long>(stats_.responses.forms_accepted));
    std::printf("  connections:       ");
    for (std::size_t i = 0; i < outcome_names.size(); ++i) {
      std::printf("%s %s: %llu", i ? "," : "", std::string(outcome_names[i]).c_str(),
                  static_cast<unsigned long long>(stats_.outcomes[i]));
    }
    std::printf("; half-closed by us: %llu\n", static_cast<unsigned long long>(stats_.half_closed));
    std::printf("  batches checked:    %llu (GET / on a fresh connection after each)\n",
                static_cast<unsigned long long>(stats_.batches));
    std::printf("  anomalies:          %zu; stalls: %zu\n", stats_.anomalies.size(),
                stats_.stalls.size());
    std::printf("  elapsed:            %.1f s (%.0f requests/s)\n", elapsed,
                static_cast<double>(stats_.requests) / elapsed);
    std::fflush(stdout);
  }

  Options options_;
  Stats stats_;
  std::vector<std::unique_ptr<Connection>> active_;
  bool replaying_ = false;
};

}  // namespace

int run_storm(const Options& options) {
  return Storm(options).run();
}

}  // namespace kestrel::stress
