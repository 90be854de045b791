// A client that talks raw bytes to the server on 127.0.0.1:3000; every read has a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::testing {

using namespace std::chrono_literals;

struct HttpResponse {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string head;                                          // the raw head, empty line included
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

class RawClient {
 public:
  // Connects, retrying briefly while the server starts.
  RawClient();
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view bytes);
  // Sends `bytes` while keeping whatever the server answers in the meantime, so that a server
  // that stops reading early (and answers at once) cannot stall the test. Returns how many bytes
  // went out before everything was sent, the peer closed or failed, or the timeout ended.
  std::size_t send_while_reading(std::string_view bytes, std::chrono::milliseconds timeout = 20s);
  void shutdown_write();
  // Sends `bytes` and shuts down the sending side so that both leave in one segment: the
  // server sees the request and the end of the stream together.
  bool send_then_shutdown_write(std::string_view bytes);
  // Closes with a reset (SO_LINGER 0).
  void reset();
  // Turns off Nagle's algorithm, so that every send leaves at once in a segment of its own.
  void set_no_delay();
  // Whether bytes (or the end of the stream) are waiting to be read, without consuming them
  // and without waiting.
  bool has_input() const;

  // Bytes that arrive within `timeout` (stops early when the peer closes).
  std::string read_for(std::chrono::milliseconds timeout);
  // Reads until the peer closes or the timeout ends; `closed` tells which.
  std::string read_until_close(std::chrono::milliseconds timeout = 5s, bool* closed = nullptr);
  // Reads exactly `count` bytes or fewer on timeout/close.
  std::string read_exactly(std::size_t count, std::chrono::milliseconds timeout = 5s);
  // Reads one response framed by content-length (no body when `head_request` or status 1xx).
  std::optional<HttpResponse> read_response(std::chrono::milliseconds timeout = 5s,
                                            bool head_request = false);
  // Whether the server closed the connection (end of stream or reset) within the timeout,
  // with no further bytes.
  bool peer_closed(std::chrono::milliseconds timeout = 2s);

  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// Waits until something accepts connections on 127.0.0.1:3000.
bool wait_for_port(std::chrono::milliseconds timeout = 10s);

// Whether `text` is an IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT" (29 characters).
bool is_imf_fixdate(std::string_view text);

// `head` with the value of its first "date" header replaced by "<date>" when that value is an
// IMF-fixdate; any other value stays as it is, so that a comparison of heads shows it.
std::string mask_date(std::string_view head);

// Sends one request on a new connection and reads one response.
std::optional<HttpResponse> exchange(std::string_view request, bool head_request = false);

// GET / on a new connection: the response, if it arrived whole within the timeout.
std::optional<HttpResponse> fetch_page(std::chrono::milliseconds timeout = 10s);

}  // namespace kestrel::testing
