#include "runtime/blocking_write.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>

#include "runtime/io_vectors.hpp"

namespace kestrel {
namespace {

// What a descriptor that reports itself writable takes without blocking: at least this much
// for a pipe (PIPE_BUF); a terminal reports it while its buffer is nearly empty.
constexpr std::size_t writable_without_waiting = 512;

bool takes_data_now(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0 &&
         (entry.revents & (POLLERR | POLLHUP)) == 0;
}

std::size_t io_vectors_size(const iovec* vectors, std::size_t count) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += vectors[i].iov_len;
  return size;
}

}  // namespace

BlockingWrite::Probe BlockingWrite::probe_without_no_wait() const {
  struct stat status {};
  if (::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) return Probe::never_blocks;
  return Probe::may_block_always;
}

ssize_t BlockingWrite::write_once(const iovec* vectors, std::size_t count,
                                  BlockingSection& blocking) {
  const int vector_count = static_cast<int>(count);
  for (;;) {
    if (blocking.entered()) return ::writev(fd_, vectors, vector_count);
    switch (probe_.load(std::memory_order_relaxed)) {
      case Probe::no_wait: {
        const ssize_t written = ::pwritev2(fd_, vectors, vector_count, -1, RWF_NOWAIT);
        if (written >= 0 || (errno != EAGAIN && errno != EOPNOTSUPP)) return written;
        if (errno == EAGAIN) {
          blocking.enter();
        } else {
          probe_.store(probe_without_no_wait(), std::memory_order_relaxed);
        }
        break;
      }
      case Probe::never_blocks:
        return ::writev(fd_, vectors, vector_count);
      case Probe::may_block_always:
        // A short write to a descriptor that says it takes data now goes without lending the
        // loop (a terminal that keeps up, the usual case); anything else counts as blocking.
        if (io_vectors_size(vectors, count) <= writable_without_waiting && takes_data_now(fd_)) {
          return ::writev(fd_, vectors, vector_count);
        }
        blocking.enter();
        break;
    }
  }
}

int BlockingWrite::write_all(iovec* next, std::size_t count, std::size_t& written,
                             BlockingSection& blocking) {
  advance_io_vectors(next, count, 0);
  while (count > 0) {
    const ssize_t result = write_once(next, count, blocking);
    if (result > 0) {
      written += static_cast<std::size_t>(result);
      advance_io_vectors(next, count, static_cast<std::size_t>(result));
      continue;
    }
    if (result == 0) return wrote_nothing;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int failure = wait_until_writable(blocking); failure != 0) return failure;
  }
  return 0;
}

int BlockingWrite::wait_until_writable(BlockingSection& blocking) {
  blocking.enter();
  pollfd entry{fd_, POLLOUT, 0};
  for (;;) {
    if (::poll(&entry, 1, -1) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace kestrel
