/*
 * Drives a fixed set of connections through valid requests for a set time and then judges the
 * server's answers, memory and standard output. One thread does it all: run opens connections and
 * begins requests, step polls the sockets and moves bytes, and receive passes answers to the
 * oracle. A connection has at most one request in flight. Problems gather in failures_, whose
 * first entry ends the traffic loop and makes the exit code 1. Accepted form numbers and memory
 * samples are collected on the way and evaluated after the traffic has stopped.
 */
#include "soak_driver.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "connection_oracle.hpp"
#include "printable_bytes.hpp"
#include "random_source.hpp"
#include "response_stream.hpp"
#include "server_probe.hpp"

namespace kestrel::stress {
namespace {

using testing::printable_bytes;

// The values index counts_, and the summary prints counts_[0] to counts_[3] by position, so the
// order here must match it.
enum class SoakKind { page, head, form, missing };

// One slot that is reused for the whole run. It goes from closed (fd -1) to connecting, to
// connected, to in_flight; a keep-alive slot then takes its next request, while a one-shot slot
// goes to awaiting_close and back to closed. in_flight and awaiting_close are not set together.
struct SoakConnection {
  explicit SoakConnection(bool one_shot_) : one_shot(one_shot_) {}

  bool one_shot;
  int fd = -1;
  bool connected = false;
  bool in_flight = false;
  bool awaiting_close = false;
  // The whole request; offset says how much of it has been sent. It is kept after sending because
  // a failure message quotes it.
  std::string out;
  std::size_t offset = 0;
  // The request in flight: what the oracle allows, and the answer as it arrives.
  std::optional<expected::Prediction> planned;
  std::optional<expected::ResponseStream> stream;
  SoakKind kind = SoakKind::page;
  // Meaningful only while kind is form.
  std::uint64_t submission = 0;
  // Start of the current phase: the connect, the request, or the wait for the close. The 10 s
  // limits in step count from here.
  Clock::time_point since;
};

class Soak {
 public:
  explicit Soak(const Options& options) : options_(options), rng_(options.seed) {}

  int run() {
    const auto start = Clock::now();
    std::fprintf(stderr,
                 "soak: %d s, %zu keep-alive + %zu connect-per-request connections, seed %llu\n",
                 options_.soak_seconds, options_.soak_keepalive, options_.soak_oneshot,
                 static_cast<unsigned long long>(options_.seed));
    std::string why;
    // check_page also fills known_page, which begin needs for its predictions, so it must come
    // before any traffic.
    if (!wait_for_server(10'000) || !check_page(why, options_.check_timeout_ms)) {
      std::fprintf(stderr, "soak: the server is not serving the page: %s\n", why.c_str());
      return 1;
    }
    for (std::size_t i = 0; i < options_.soak_keepalive + options_.soak_oneshot; ++i) {
      // The first soak_keepalive slots are keep-alive and the rest one-shot: with 3 and 2, indexes
      // 3 and 4 are one-shot.
      connections_.push_back(std::make_unique<SoakConnection>(i >= options_.soak_keepalive));
    }
    const auto end = start + std::chrono::seconds(options_.soak_seconds);
    auto next_sample = start;
    while (failures_.empty()) {
      const auto now = Clock::now();
      // Once time is up, no connection is opened and no request begun, but those under way are
      // still driven to their end. The 10 s limits bound this phase, since a timeout adds a
      // failure and that ends the loop.
      const bool stopping = now >= end;
      if (now >= next_sample && !stopping) {
        sample(start);
        // Advancing from the planned time rather than from now keeps late rounds from shifting the
        // later samples.
        next_sample += std::chrono::seconds(options_.rss_interval_s);
      }
      bool busy = false;
      for (auto& c : connections_) {
        if (!stopping && c->fd < 0) open(*c);
        if (!stopping && c->connected && !c->in_flight && !c->awaiting_close) begin(*c);
        // Idle keep-alive connections do not count as busy, otherwise the loop could not end while
        // they stay open.
        busy = busy || c->in_flight || c->awaiting_close || (c->fd >= 0 && !c->connected);
      }
      if (stopping && !busy) break;
      step();
    }
    // Taken after the traffic has drained; check_memory uses this last sample as the final value.
    sample(start);
    for (auto& c : connections_) {
      if (c->fd >= 0) ::close(c->fd);
    }
    // A pid of 0 means that no process was given, so liveness is not tested and sample records
    // nothing.
    const bool alive = options_.pid == 0 || process_alive(options_.pid);
    if (!alive) failures_.push_back("the server process has died");
    if (alive && failures_.empty() && !check_page(why, options_.check_timeout_ms)) {
      failures_.push_back("GET / after the run: " + why);
    }
    check_memory();
    if (!options_.soak_stdout.empty()) check_output();

    const double elapsed = seconds_since(start);
    std::printf("soak summary (seed %llu)\n", static_cast<unsigned long long>(options_.seed));
    std::printf(
        "  requests:      %llu in %.1f s (%.0f/s): GET / %llu, HEAD / %llu, form posts %llu, "
        "404 %llu\n",
        static_cast<unsigned long long>(total()), elapsed, static_cast<double>(total()) / elapsed,
        static_cast<unsigned long long>(counts_[0]), static_cast<unsigned long long>(counts_[1]),
        static_cast<unsigned long long>(counts_[2]), static_cast<unsigned long long>(counts_[3]));
    std::printf("  connections:   %llu opened (connect-per-request included)\n",
                static_cast<unsigned long long>(opened_));
    std::printf("  rss samples:   ");
    for (auto& [t, kib] : samples_) std::printf(" %.0fs=%ldKiB", t, kib);
    std::printf("\n");
    for (auto& note : notes_) std::printf("  %s\n", note.c_str());
    for (auto& failure : failures_) std::printf("  FAILED: %s\n", failure.c_str());
    if (failures_.empty()) std::printf("  result:        ok\n");
    std::fflush(stdout);
    return failures_.empty() ? 0 : 1;
  }

 private:
  std::uint64_t total() const { return counts_[0] + counts_[1] + counts_[2] + counts_[3]; }

  void sample(Clock::time_point start) {
    if (options_.pid == 0) return;
    // Only VmRSS is stored and judged later; the anonymous part is just shown in the progress
    // line.
    const long kib = status_kib(options_.pid, "VmRSS");
    const long anonymous = status_kib(options_.pid, "RssAnon");
    samples_.emplace_back(seconds_since(start), kib);
    std::fprintf(stderr, "soak: %5.0f s  rss %ld KiB (anonymous %ld KiB)  requests %llu\n",
                 samples_.back().first, kib, anonymous, static_cast<unsigned long long>(total()));
  }

  void open(SoakConnection& c) {
    c.fd = start_connect();
    c.connected = false;
    c.in_flight = c.awaiting_close = false;
    c.since = Clock::now();
    if (c.fd < 0) failures_.push_back(std::string("cannot connect: ") + std::strerror(errno));
    ++opened_;
  }

  void begin(SoakConnection& c) {
    const std::string_view close_header = c.one_shot ? "connection: close\r\n" : "";
    std::string request;
    // The weights add up to 100, so they read as percentages: 35 page fetches, 20 HEAD, 30 forms
    // and 15 unknown paths.
    switch (rng_.weighted({35, 20, 30, 15})) {
      case 0:
        c.kind = SoakKind::page;
        request = "GET / HTTP/1.1\r\nhost: 127.0.0.1:3000\r\n" + std::string(close_header) + "\r\n";
        break;
      case 1:
        c.kind = SoakKind::head;
        request =
            "HEAD / HTTP/1.1\r\nhost: 127.0.0.1:3000\r\n" + std::string(close_header) + "\r\n";
        break;
      case 2: {
        c.kind = SoakKind::form;
        // The number makes the values of every form distinct, which lets check_output match lines
        // to submissions. Number 7 gives "name=soak-7&email=soak-7%40example.com&hidden1=h-7", and
        // the lines expected for it are "soak-7" and "h-7".
        c.submission = submissions_++;
        const std::string n = std::to_string(c.submission);
        const std::string body =
            "name=soak-" + n + "&email=soak-" + n + "%40example.com&hidden1=h-" + n;
        request =
            "POST / HTTP/1.1\r\nhost: 127.0.0.1:3000\r\n"
            "content-type: application/x-www-form-urlencoded\r\n" +
            std::string(close_header);
        // 0 sends a plain content-length body, 1 splits the body into two chunks, and 2 adds an
        // expect header but still sends the body at once, without waiting for the interim answer.
        const std::size_t framing = rng_.weighted({75, 15, 10});
        if (framing == 1) {
          // The bounds keep both parts non-empty; a chunk of size zero would end the body early.
          // Sizes are written in hexadecimal: a 50-byte body split at 18 gives chunks "12" and
          // "20".
          const std::size_t split = rng_.between(1, body.size() - 1);
          char sizes[64];
          std::snprintf(sizes, sizeof sizes, "%zx", split);
          request += "transfer-encoding: chunked\r\n\r\n" + std::string(sizes) + "\r\n" +
                     body.substr(0, split) + "\r\n";
          std::snprintf(sizes, sizeof sizes, "%zx", body.size() - split);
          request += std::string(sizes) + "\r\n" + body.substr(split) + "\r\n0\r\n\r\n";
        } else {
          if (framing == 2) request += "expect: 100-continue\r\n";
          request += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        break;
      }
      default:
        c.kind = SoakKind::missing;
        request = "GET /missing-" + std::to_string(rng_.below(1000)) +
                  " HTTP/1.1\r\nhost: 127.0.0.1:3000\r\n" + std::string(close_header) + "\r\n";
        break;
    }
    ++counts_[static_cast<std::size_t>(c.kind)];
    c.out = std::move(request);
    c.offset = 0;
    c.in_flight = true;
    c.since = Clock::now();
    // The false says that our side does not shut down its sending half after the request.
    c.planned = expected::predict({c.out, false}, known_page.size());
    const bool head_request = c.kind == SoakKind::head;
    // An answer to HEAD announces a length but carries no body, so the stream must be told which
    // kind to expect. The flag is captured by value and does not depend on the slot's later state.
    c.stream.emplace(known_page, [head_request](std::size_t) { return head_request; });
  }

  void step() {
    std::vector<pollfd> entries;
    std::vector<SoakConnection*> owners;
    for (auto& c : connections_) {
      if (c->fd < 0) continue;
      short events = POLLIN;
      // POLLOUT is asked for only while connecting or with bytes left to send. An idle socket is
      // nearly always writable, so asking for it constantly would make poll return at once and the
      // loop spin. POLLIN stays on even when idle, so an unexpected close is noticed.
      if (!c->connected || (c->in_flight && c->offset < c->out.size())) events |= POLLOUT;
      entries.push_back(pollfd{c->fd, events, 0});
      // Closed slots are skipped, so an index in entries is not an index in connections_; owners
      // maps it back.
      owners.push_back(c.get());
    }
    ::poll(entries.data(), entries.size(), 20);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SoakConnection& c = *owners[i];
      const short revents = entries[i].revents;
      if (!c.connected) {
        // No event yet means that the connect is still pending.
        if (revents == 0) {
          if (ms_between(c.since, now) > 10'000) failures_.push_back("a connect took over 10 s");
          continue;
        }
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
          failures_.push_back(std::string("connect failed: ") + std::strerror(error));
          continue;
        }
        c.connected = true;
      }
      if (c.in_flight && c.offset < c.out.size() && (revents & POLLOUT)) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.offset, c.out.size() - c.offset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          failures_.push_back(std::string("send failed: ") + std::strerror(errno));
          continue;
        }
        // A send may take just part of the request; the next rounds go on from offset.
        if (n > 0) c.offset += static_cast<std::size_t>(n);
      }
      // Errors and hang-ups go to receive as well, where recv reveals the reason.
      if (revents & (POLLIN | POLLERR | POLLHUP)) receive(c);
      // This limits the whole exchange, not just silence: since is not moved when bytes arrive.
      if ((c.in_flight || c.awaiting_close) && ms_between(c.since, now) > 10'000) {
        failures_.push_back(std::string(c.in_flight ? "no answer" : "no close") +
                            " within 10 s on a " +
                            (c.one_shot ? "connect-per-request" : "keep-alive") + " connection");
      }
    }
  }

  void receive(SoakConnection& c) {
    char buffer[262144];
    // Reads until the socket has nothing more, so bytes that follow a complete answer are noticed
    // in the same call.
    while (true) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        if (c.awaiting_close) {
          ::close(c.fd);
          // With fd at -1, run opens a new connection in this slot on its next pass, unless time
          // is up.
          c.fd = -1;
          c.awaiting_close = false;
        } else {
          failures_.push_back(std::string("the server closed a ") +
                              (c.one_shot ? "connect-per-request" : "keep-alive") + " connection " +
                              (c.in_flight ? "before answering" : "while idle") +
                              (n < 0 ? std::string(": ") + std::strerror(errno) : std::string()));
          ::close(c.fd);
          c.fd = -1;
        }
        return;
      }
      // This also covers a one-shot connection that has its answer and is waiting for the close.
      if (!c.in_flight) {
        failures_.push_back(
            "bytes nobody asked for: " +
            printable_bytes(std::string_view(buffer, static_cast<std::size_t>(n)), 600));
        return;
      }
      if (!c.stream->feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
        failures_.push_back("a bad answer: " + c.stream->fault());
        return;
      }
      // Interim answers do not end the exchange; one final answer does, and the stream must then
      // hold nothing beyond it.
      if (c.stream->finals() == 1) {
        if (!c.stream->idle()) {
          failures_.push_back("bytes after the answer to " + printable_bytes(c.out, 300));
          return;
        }
        check_answer(c);
        c.in_flight = false;
        if (c.one_shot) {
          // The request carried "connection: close", so the server has to close now. Restarting
          // the clock gives it a full 10 s for that.
          c.awaiting_close = true;
          c.since = Clock::now();
        }
      }
    }
  }

  // The one answer must be the one the oracle allows, byte for byte.
  void check_answer(SoakConnection& c) {
    // The connection is still open at this point, so the answer is checked without requiring a
    // close.
    if (auto mismatch = expected::check(*c.planned, *c.stream, expected::Ending::cut_short)) {
      failures_.push_back("unexpected answer: " + *mismatch);
      return;
    }
    // Only forms whose answer passed the check are listed; check_output demands both lines for
    // exactly these.
    if (c.kind == SoakKind::form) acknowledged_.push_back(c.submission);
  }

  void check_memory() {
    if (samples_.size() < 3) {
      notes_.push_back("too few rss samples to judge memory");
      return;
    }
    // The reference is the first sample at or after 20 % of the run, which leaves out warm-up.
    // With samples every 10 s up to 60 s, the mark is 12 s and the sample at 20 s is used. The
    // limit adds a fifth plus 2048 KiB: 10000 KiB allows 14048.
    const double at = 0.2 * samples_.back().first;
    std::size_t index = 0;
    while (index + 1 < samples_.size() && samples_[index].first < at) ++index;
    const long reference = samples_[index].second;
    const long last = samples_.back().second;
    const long allowed = reference + reference / 5 + 2048;
    notes_.push_back("rss " + std::to_string(reference) + " KiB at " +
                     std::to_string(static_cast<int>(samples_[index].first)) + " s, " +
                     std::to_string(last) + " KiB at the end (allowed up to " +
                     std::to_string(allowed) + " KiB)");
    if (last > allowed) failures_.push_back("resident memory grew after warm-up");
  }

  void check_output() {
    std::ifstream file(options_.soak_stdout, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    // A final line feed is required up front; the loop below relies on it, because every search
    // for the end of a line then succeeds.
    if (text.empty() || text.back() != '\n') {
      failures_.push_back("standard output does not end with a line feed");
      return;
    }
    // For each submission: the line of its name and the line of its hidden value (0 = none).
    std::vector<std::size_t> name_line(submissions_, 0);
    std::vector<std::size_t> hidden_line(submissions_, 0);
    std::size_t line_number = 0;
    std::size_t bad = 0;
    std::string first_bad;
    // Counts every problem but keeps the text of the first, so a badly damaged output still yields
    // one short failure.
    auto complain = [&](std::string what) {
      if (bad++ == 0) first_bad = std::move(what);
    };
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t eol = text.find('\n', at);
      const std::string_view line = std::string_view(text).substr(at, eol - at);
      at = eol + 1;
      ++line_number;
      if (line_number == 1) {
        if (line != "listening on 127.0.0.1:3000") complain("the first line is not the banner");
        continue;
      }
      const bool name = line.rfind("soak-", 0) == 0;
      const bool hidden = line.rfind("h-", 0) == 0;
      std::uint64_t n = 0;
      // Drops the prefix, 5 characters for "soak-" and 2 for "h-". A line with neither is left
      // whole and is rejected by the test below.
      const std::string_view digits = name || hidden ? line.substr(name ? 5 : 2) : line;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The digits must fill the rest of the line, so "soak-7x" is refused. The range test also
      // protects the table lookups that follow, which use n as an index.
      if ((!name && !hidden) || digits.empty() || error != std::errc() ||
          end != digits.data() + digits.size() || n >= submissions_) {
        complain("line " + std::to_string(line_number) +
                 " is unexpected: " + printable_bytes(line, 200));
        continue;
      }
      auto& slot = name ? name_line[n] : hidden_line[n];
      if (slot != 0) {
        complain("line " + std::to_string(line_number) + " repeats " + std::string(line));
        continue;
      }
      slot = line_number;
      // Only the order within one submission matters; lines of other submissions may stand between
      // the two.
      if (hidden && name_line[n] == 0) {
        complain("h-" + std::to_string(n) + " comes before soak-" + std::to_string(n));
      }
    }
    std::size_t missing = 0;
    // Forms that were sent but not accepted may have lines or not; a gap counts only for accepted
    // ones.
    for (std::uint64_t n : acknowledged_) {
      if (name_line[n] == 0 || hidden_line[n] == 0) {
        if (missing++ == 0) complain("submission " + std::to_string(n) + " is missing a line");
      }
    }
    notes_.push_back("standard output: " + std::to_string(line_number) + " lines for " +
                     std::to_string(acknowledged_.size()) + " accepted submissions");
    if (bad != 0) {
      failures_.push_back("standard output: " + std::to_string(bad) +
                          " problems, the first: " + first_bad);
    }
  }

  // notes_ are printed for information, while any entry in failures_ makes the run fail.
  Options options_;
  Rng rng_;
  std::vector<std::unique_ptr<SoakConnection>> connections_;
  std::array<std::uint64_t, 4> counts_{};
  std::uint64_t submissions_ = 0;
  std::uint64_t opened_ = 0;
  std::vector<std::uint64_t> acknowledged_;
  std::vector<std::pair<double, long>> samples_;
  std::vector<std::string> notes_;
  std::vector<std::string> failures_;
};

}  // namespace

int run_soak(const Options& options) {
  return Soak(options).run();
}

}  // namespace kestrel::stress
