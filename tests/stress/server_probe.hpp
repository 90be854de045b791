// Talking to the server under test from the stress tools: non-blocking connects on loopback, the
// server process's state from /proc, and the check that it still serves the whole page.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kestrel::stress {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

inline double seconds_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// A non-blocking socket to 127.0.0.1:3000 with its connect started; -1 when that already failed.
int start_connect();

// Waits for a started connect; false on failure or after the timeout.
bool finish_connect(int fd, int timeout_ms);

// Closes with a reset (SO_LINGER 0).
void close_with_reset(int fd);

// The process exists and is neither a zombie nor dead.
bool process_alive(long pid);

// A field of /proc/PID/status in KiB ("VmRSS", "RssAnon"); -1 when it cannot be read.
long status_kib(long pid, std::string_view field);

// Waits until something accepts connections on 127.0.0.1:3000.
bool wait_for_server(int timeout_ms);

// The page as first fetched by check_page: every later page must equal it.
inline std::string known_page;

// On a fresh connection: "GET / HTTP/1.1" must give 200 and a body of exactly content-length
// bytes that starts like the page (and equals the page fetched first, once there is one; the
// first one fetched becomes known_page). Otherwise `why` says what went wrong.
bool check_page(std::string& why, int timeout_ms);

}  // namespace kestrel::stress
