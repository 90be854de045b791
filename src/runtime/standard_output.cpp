#include "runtime/standard_output.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "runtime/io_vectors.hpp"

namespace kestrel {
namespace {

std::mutex& standard_output_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

int print_line(std::initializer_list<std::string_view> pieces) {
  constexpr std::size_t max_pieces = 4;
  std::array<iovec, max_pieces> vectors{};
  std::size_t count = 0;
  for (std::string_view piece : pieces) {
    if (piece.empty() || count == max_pieces) continue;
    vectors[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  }

  std::lock_guard guard(standard_output_lock());
  iovec* next = vectors.data();
  while (count > 0) {
    ssize_t written = ::writev(STDOUT_FILENO, next, static_cast<int>(count));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    advance_io_vectors(next, count, static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace kestrel
