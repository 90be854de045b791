// Opens COUNT TCP connections to 127.0.0.1:PORT that never send anything, holds them until
// SIGTERM, SIGINT or SIGHUP arrives, then resets them all (SO_LINGER 0, so no TIME_WAIT is left
// behind) and exits.
//
//   idle_connections PORT COUNT
//
// Once every connection is established it prints "connected K of COUNT" on standard output
// (K < COUNT if a connect failed; the reason goes to standard error, and it holds the K it
// has). Exit status: 0 if all COUNT connected, 1 otherwise, 2 for bad arguments.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool ParseNumber(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return false;
  out = value;
  return true;
}

// Makes room for `needed` descriptors: soft limit up to the hard one, and the hard one too
// when the process may raise it.
void RaiseDescriptorLimit(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
  if (limit.rlim_max < needed) {
    rlimit raised{needed, needed};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  limit.rlim_cur = limit.rlim_max < needed ? limit.rlim_max : needed;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  long count = 0;
  if (argc != 3 || !ParseNumber(argv[1], 1, 65535, port) ||
      !ParseNumber(argv[2], 1, 1000000, count)) {
    std::fprintf(stderr, "usage: %s PORT COUNT\n", argv[0]);
    return 2;
  }
  RaiseDescriptorLimit(static_cast<rlim_t>(count) + 32);

  // Wait for the stop signals synchronously; a background job of a shell may start with some
  // of them ignored, so put their default actions back before blocking them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    std::signal(signal_number, SIG_DFL);
    sigaddset(&stop_signals, signal_number);
  }
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<int> sockets;
  sockets.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::fprintf(stderr, "socket %ld: %s\n", i, std::strerror(errno));
      break;
    }
    timeval connect_timeout{10, 0};  // bounds a blocking connect on Linux
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_timeout, sizeof connect_timeout);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      std::fprintf(stderr, "connect %ld: %s\n", i, std::strerror(errno));
      close(fd);
      break;
    }
    sockets.push_back(fd);
  }
  std::printf("connected %zu of %ld\n", sockets.size(), count);
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);

  const linger reset{1, 0};
  for (int fd : sockets) {
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  return static_cast<long>(sockets.size()) == count ? 0 : 1;
}
