#include "app/executable_directory.hpp"

#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrel {
namespace {

// Shown in place of the directory when /proc/self/exe cannot be read.
constexpr std::string_view unknown_directory_text = "The process path could not be determined... ";

// The target of /proc/self/exe, read afresh; nothing if the link cannot be read.
std::optional<std::string> read_executable_link() {
  // Paths past PATH_MAX are possible, so the buffer grows until the whole target fits (readlink
  // filling the buffer exactly means the target may have been cut short).
  constexpr std::size_t largest_buffer = std::size_t{1} << 20;
  std::string path(256, '\0');
  for (;;) {
    const ssize_t got = ::readlink("/proc/self/exe", path.data(), path.size());
    if (got < 0) return std::nullopt;
    if (static_cast<std::size_t>(got) < path.size()) {
      path.resize(static_cast<std::size_t>(got));
      return path;
    }
    if (path.size() >= largest_buffer) return std::nullopt;
    path.resize(path.size() * 2);
  }
}

}  // namespace

std::string cur_dir1() {
  const std::optional<std::string> path = read_executable_link();
  if (!path) return std::string(unknown_directory_text);
  return directory_text_of(*path);
}

FormPage show_form() {
  return FormPage{cur_dir1()};
}

}  // namespace kestrel
