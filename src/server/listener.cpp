/*
 * Opens the IPv4 listening socket and renders a socket's bound address as text, passing errno back
 * in the result when a step fails.
 */
#include "server/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kestrel {

ListenerResult open_listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno};
  auto fail = [fd] {
    // Saved before close, which may overwrite errno.
    int error = errno;
    ::close(fd);
    return ListenerResult{-1, error};
  };
  int reuse = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return fail();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listen_port);
  if (::inet_pton(AF_INET, std::string(listen_host).c_str(), &address.sin_addr) != 1) {
    // inet_pton does not set errno for malformed text, so fail() needs a value put there first.
    errno = EINVAL;
    return fail();
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail();
  if (::listen(fd, listen_backlog) != 0) return fail();
  return {fd, 0};
}

ListenerResult local_address_text(int fd, std::string& text) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The descriptor is handed back on failure too, so callers must test `error`, not `fd`; `text`
    // is left untouched.
    return {fd, errno};
  }
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  text = std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
  return {fd, 0};
}

}  // namespace kestrel
