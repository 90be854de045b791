/*
 * Sends a response with gathered writes and remembers where it stopped, so that a later call
 * resumes at the next unsent byte. On each call write_available rebuilds the vectors from the
 * unsent head and body_sent_, and write_vectors sends them until all are gone or the socket
 * refuses. The descriptor must be non-blocking, as writev takes no flag for it.
 */
#include "server/response_write.hpp"

#include <limits.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "runtime/io_vectors.hpp"

namespace kestrel {

WriteOutcome write_vectors(int fd, iovec*& next, std::size_t& count, std::size_t& written) {
  advance_io_vectors(next, count, 0);
  while (count > 0) {
    // writev rejects more than IOV_MAX vectors, so a longer list goes out in several rounds.
    const ssize_t sent =
        ::writev(fd, next, static_cast<int>(std::min<std::size_t>(count, IOV_MAX)));
    if (sent >= 0) {
      written += static_cast<std::size_t>(sent);
      advance_io_vectors(next, count, static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? WriteOutcome::blocked : WriteOutcome::failed;
  }
  return WriteOutcome::done;
}

WriteOutcome ResponseWrite::write_available(int fd, const ResponseBody& body) {
  std::array<iovec, 1 + ResponseBody::max_fixed + 1> pieces;
  std::size_t count = 0;
  const std::string_view head = head_kept_ ? std::string_view(kept_head_) : head_;
  if (!head.empty()) pieces[count++] = iovec{const_cast<char*>(head.data()), head.size()};
  if (with_body_) {
    std::size_t skip = body_sent_;
    body.for_each_piece([&](std::string_view piece) {
      // Once `skip` is 0 this still drops empty pieces.
      if (skip >= piece.size()) {
        skip -= piece.size();
        return;
      }
      piece.remove_prefix(skip);
      skip = 0;
      pieces[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    });
  }

  iovec* next = pieces.data();
  std::size_t written = 0;
  const WriteOutcome outcome = write_vectors(fd, next, count, written);
  // The head goes first: with 100 head bytes left and 130 written, body_sent_ grows by 30.
  const std::size_t head_written = std::min(written, head.size());
  body_sent_ += written - head_written;
  if (head_kept_) {
    kept_head_.erase(0, head_written);
  } else {
    head_.remove_prefix(head_written);
  }
  return outcome;
}

void ResponseWrite::keep_head() {
  // Copying again would replace the kept bytes with the emptied head_.
  if (head_kept_) return;
  kept_head_.assign(head_);
  head_kept_ = true;
  head_ = {};
}

}  // namespace kestrel
