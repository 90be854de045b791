/*
 * Opens plain TCP connections to port 3000 on the loopback address and sends and reads raw bytes
 * over them. The read methods go through fill, which appends what arrives to pending_ and sets
 * eof_ at the end of the stream; each caller then cuts its share from the front of pending_ and
 * leaves the rest for the next read. send_while_reading feeds the same buffer, so an answer that
 * comes during sending is kept for a later read.
 */
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

namespace kestrel::testing {
namespace {

// Gives a connected blocking socket that the caller must close, or -1. A socket that failed to
// connect is closed here, so the retry loops do not pile up descriptors.
int try_connect() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(3000);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

bool wait_for_port(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = try_connect();
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

RawClient::RawClient() {
  // 200 attempts with 10 ms between them wait about two seconds for a server that refuses
  // connections.
  for (int attempt = 0; attempt < 200 && fd_ < 0; ++attempt) {
    fd_ = try_connect();
    if (fd_ < 0) std::this_thread::sleep_for(10ms);
  }
  if (fd_ < 0) throw std::runtime_error("cannot connect to 127.0.0.1:3000");
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the socket that now belongs to this
// object.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)), eof_(other.eof_) {}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a broken connection into a false result instead of a SIGPIPE that would end the test.
    ssize_t count = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

std::size_t RawClient::send_while_reading(std::string_view bytes,
                                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A socket at the end of its stream stays readable, so POLLIN is dropped once eof_ is set;
    // otherwise poll would return at once each time and the loop would spin while the send buffer
    // is full.
    pollfd entry{fd_, static_cast<short>(POLLOUT | (eof_ ? 0 : POLLIN)), 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (entry.revents & POLLIN) {
      char buffer[65536];
      ssize_t count = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (count > 0) {
        pending_.append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
        eof_ = true;
      }
    }
    if (entry.revents & POLLOUT) {
      ssize_t count =
          ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      sent += static_cast<std::size_t>(count);
    } else if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      break;
    }
  }
  return sent;
}

void RawClient::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

bool RawClient::send_then_shutdown_write(std::string_view bytes) {
  // Corked, the bytes wait in the send queue, and the shutdown puts its FIN on their segment.
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  bool sent = send(bytes);
  shutdown_write();
  return sent;
}

void RawClient::reset() {
  linger option{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(fd_);
  // Keeps the destructor from closing the same number a second time.
  fd_ = -1;
}

void RawClient::set_no_delay() {
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool RawClient::has_input() const {
  if (!pending_.empty() || eof_) return true;
  pollfd entry{fd_, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

// Returns true only when bytes were added to pending_. False means a timeout or the end of the
// stream, and eof_ tells the two apart.
bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd entry{fd_, POLLIN, 0};
  // poll takes a negative timeout as no limit, so a deadline already past becomes 0, which still
  // picks up bytes that have arrived.
  if (::poll(&entry, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
  char buffer[65536];
  ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
  if (count <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buffer, static_cast<std::size_t>(count));
  return true;
}

std::string RawClient::read_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  return std::exchange(pending_, {});
}

std::string RawClient::read_until_close(std::chrono::milliseconds timeout, bool* closed) {
  std::string text = read_for(timeout);
  if (closed) *closed = eof_;
  return text;
}

std::string RawClient::read_exactly(std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.size() < count && fill(deadline)) {
  }
  // With "abcde" pending and a count of 3, "abc" is returned and "de" stays for the next read.
  std::string taken = pending_.substr(0, count);
  pending_.erase(0, taken.size());
  return taken;
}

std::optional<HttpResponse> RawClient::read_response(std::chrono::milliseconds timeout,
                                                     bool head_request) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  HttpResponse response = parse_response_head(pending_.substr(0, end + 4));
  // The head leaves pending_ before the body is complete, so a call that times out in the body
  // cannot be resumed by another. Bytes after the body stay for the next response.
  pending_.erase(0, end + 4);
  std::size_t length = body_length(response, head_request);
  while (pending_.size() < length) {
    if (!fill(deadline)) return std::nullopt;
  }
  response.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return response;
}

bool RawClient::peer_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  // Bytes read while waiting stay in pending_ and make the result false even if the stream has
  // ended.
  return eof_ && pending_.empty();
}

std::optional<HttpResponse> exchange(std::string_view request, bool head_request) {
  RawClient client;
  client.send(request);
  return client.read_response(5s, head_request);
}

std::optional<HttpResponse> fetch_page(std::chrono::milliseconds timeout) {
  RawClient client;
  client.send("GET / HTTP/1.1\r\n\r\n");
  return client.read_response(timeout);
}

}  // namespace kestrel::testing
