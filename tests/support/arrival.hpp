// Waits, with a deadline, until what a client sent has reached the server's end of the
// connection: the bytes, or the end of the stream after a shutdown of the sending side.
#pragma once

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

namespace kestrel::testing {

// Every byte `fd` has sent has been acknowledged: the server's kernel holds it, read or not.
inline bool sent_bytes_arrived(int fd,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  for (const auto deadline = std::chrono::steady_clock::now() + timeout;;) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The end of the stream that `fd` sent (shutdown of its sending side) has been acknowledged: the
// server's kernel has it, and the server's socket reports it.
inline bool end_of_stream_arrived(int fd,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  for (const auto deadline = std::chrono::steady_clock::now() + timeout;;) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        (info.tcpi_state == TCP_FIN_WAIT2 || info.tcpi_state == TCP_TIME_WAIT ||
         info.tcpi_state == TCP_CLOSE)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kestrel::testing
