#include "server/response_write.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <array>

namespace kestrel {

WriteOutcome ResponseWrite::write_available(ConnectionIo& io, const ResponseBody& body) {
  std::array<iovec, 1 + ResponseBody::max_fixed + 1> pieces;
  std::size_t count = 0;
  const std::string_view head = head_kept_ ? std::string_view(kept_head_) : head_;
  if (!head.empty()) pieces[count++] = iovec{const_cast<char*>(head.data()), head.size()};
  if (with_body_) {
    std::size_t skip = body_sent_;
    body.for_each_piece([&](std::string_view piece) {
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
  const WriteOutcome outcome = io.write_available(next, count, written);
  const std::size_t head_written = std::min(written, head.size());
  body_sent_ += written - head_written;
  if (head_kept_) {
    kept_head_.erase(0, head_written);
  } else {
    head_.remove_prefix(head_written);
    if (outcome == WriteOutcome::blocked) {
      kept_head_.assign(head_);
      head_kept_ = true;
      head_ = {};
    }
  }
  return outcome;
}

}  // namespace kestrel
