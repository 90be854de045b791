// Stepping through an array of I/O vectors after a partial vectored write.
#pragma once

#include <sys/uio.h>

#include <cstddef>

namespace kestrel {

// Moves `next`/`count` past `written` bytes: whole vectors are dropped and the first vector
// left is trimmed at the front. Empty vectors at the front are dropped too.
inline void advance_io_vectors(iovec*& next, std::size_t& count, std::size_t written) {
  while (count > 0 && written >= next->iov_len) {
    written -= next->iov_len;
    ++next;
    --count;
  }
  if (count > 0) {
    next->iov_base = static_cast<char*>(next->iov_base) + written;
    next->iov_len -= written;
  }
}

}  // namespace kestrel
