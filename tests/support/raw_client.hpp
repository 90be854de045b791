// A client that talks raw bytes to the server on 127.0.0.1:3000; every read has a timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_response.hpp"

namespace kestrel::testing {

using namespace std::chrono_literals;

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

// Sends one request on a new connection and reads one response.
std::optional<HttpResponse> exchange(std::string_view request, bool head_request = false);

// GET / on a new connection: the response, if it arrived whole within the timeout.
std::optional<HttpResponse> fetch_page(std::chrono::milliseconds timeout = 10s);

}  // namespace kestrel::testing
