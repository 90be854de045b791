/*
 * Connects to the server on loopback port 3000, reads the server process's state from /proc, and
 * fetches the page to judge it. Connecting takes two calls: start_connect hands out a non-blocking
 * socket, which the caller then owns and must close, and finish_connect waits for the result.
 * wait_for_server and check_page are built on that pair. The first successful check_page fills
 * known_page and later calls compare with it, so one must succeed before code that relies on the
 * page runs.
 */
#include "server_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "expected_texts.hpp"
#include "printable_bytes.hpp"
#include "response_stream.hpp"

namespace kestrel::stress {
namespace {

using testing::printable_bytes;

constexpr std::uint16_t server_port = 3000;

sockaddr_in server_address() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int start_connect() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address = server_address();
  // A non-blocking connect usually reports EINPROGRESS, meaning it is still under way. Any other
  // error ends the attempt, and the socket is closed here because the caller gets no descriptor.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool finish_connect(int fd, int timeout_ms) {
  pollfd entry{fd, POLLOUT, 0};
  // The socket polls as writable both when the connect succeeds and when it is refused, so
  // SO_ERROR has to tell the two apart. The descriptor stays open either way.
  if (::poll(&entry, 1, timeout_ms) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

void close_with_reset(int fd) {
  linger option{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(fd);
}

bool process_alive(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return false;
  // The process name stands in parentheses and may itself contain spaces or ")", so the last ")"
  // is the reliable mark. In "42 (a) b) S 1" the state is two characters after it: "S".
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  const char state = text[paren + 2];
  return state != 'Z' && state != 'X';
}

long status_kib(long pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow at once, so a field whose name merely starts the same does not match.
    // For "VmRSS:  5120 kB", strtol skips the blanks and stops at the unit, giving 5120.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

bool wait_for_server(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    int fd = start_connect();
    if (fd >= 0) {
      // One try may take 200 ms and the deadline is tested between tries, so the wait can run
      // slightly past timeout_ms.
      const bool ok = finish_connect(fd, 200);
      ::close(fd);
      if (ok) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool check_page(std::string& why, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int fd = start_connect();
  if (fd < 0 || !finish_connect(fd, timeout_ms)) {
    why = std::string("cannot connect: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  const std::string_view request = "GET / HTTP/1.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    why = "cannot send the request";
    ::close(fd);
    return false;
  }
  // Before the first fetch the page is unknown, so its body is kept whole instead of compared.
  expected::ResponseStream stream(known_page, nullptr);
  std::string received;
  bool done = false;
  bool eof = false;
  while (!done) {
    // The deadline was set before connecting, so the connect and all reads share one budget of
    // timeout_ms.
    const long long left = ms_between(Clock::now(), deadline);
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1) {
      why = "no complete answer within " + std::to_string(timeout_ms) + " ms; got " +
            std::to_string(received.size()) + " bytes: " + printable_bytes(received, 300);
      ::close(fd);
      return false;
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      eof = true;
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
    if (!stream.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      why = "a bad answer: " + stream.fault();
      ::close(fd);
      return false;
    }
    done = stream.finals() >= 1;
  }
  if (!done) {
    why = std::string(eof ? "connection closed" : "read failed") + " after " +
          std::to_string(received.size()) + " bytes: " + printable_bytes(received, 300);
    ::close(fd);
    return false;
  }
  // Nothing may follow the announced body.
  pollfd entry{fd, POLLIN, 0};
  // Silence for 50 ms is the good case here. A readable socket means either surplus bytes or a
  // close, and both fail the check because the request did not ask for a close.
  if (::poll(&entry, 1, 50) == 1) {
    char extra[64];
    const ssize_t n = ::recv(fd, extra, sizeof extra, MSG_DONTWAIT);
    if (n > 0) {
      why = "bytes after the announced body: " +
            printable_bytes(std::string_view(extra, static_cast<std::size_t>(n)), 600);
      ::close(fd);
      return false;
    }
    if (n == 0) {
      why = "the connection was closed after a plain GET";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  const expected::ReceivedResponse& answer = stream.responses().front();
  if (!answer.head.starts_with(expected::status_line(200) + "\r\n")) {
    why = "not 200 for GET /: " + printable_bytes(answer.head, 300);
    return false;
  }
  if (known_page.empty()) {
    if (!answer.body.starts_with(expected::page_start)) {
      why = "a page with the wrong start: " + printable_bytes(answer.body, 300);
      return false;
    }
    known_page = answer.body;
  } else if (!answer.page) {
    why = "a page that differs from the first one";
    return false;
  }
  return true;
}

}  // namespace kestrel::stress
