// The form page: the four fixed segments, generated from assets/form_page.html and the pictures
// and linked in from page_build/, and the directory of the running executable.
#include "forms/form_page.hpp"

#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Defined in page_build/page_segments.S.
extern "C" {
extern const char kestrel_page_head_segment_begin[];
extern const char kestrel_page_head_segment_end[];
extern const char kestrel_page_greeting_segment_begin[];
extern const char kestrel_page_greeting_segment_end[];
extern const char kestrel_page_form_segment_begin[];
extern const char kestrel_page_form_segment_end[];
extern const char kestrel_page_script_segment_begin[];
extern const char kestrel_page_script_segment_end[];
}

namespace kestrel {
namespace {

// Shown in place of the directory when /proc/self/exe cannot be read.
constexpr std::string_view unknown_directory_text = "The process path could not be determined... ";

std::string_view linked_segment(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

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

std::string_view page_head_segment() {
  return linked_segment(kestrel_page_head_segment_begin, kestrel_page_head_segment_end);
}

std::string_view page_greeting_segment() {
  return linked_segment(kestrel_page_greeting_segment_begin, kestrel_page_greeting_segment_end);
}

std::string_view page_form_segment() {
  return linked_segment(kestrel_page_form_segment_begin, kestrel_page_form_segment_end);
}

std::string_view page_script_segment() {
  return linked_segment(kestrel_page_script_segment_begin, kestrel_page_script_segment_end);
}

std::string cur_dir1() {
  const std::optional<std::string> path = read_executable_link();
  if (!path) return std::string(unknown_directory_text);
  return directory_text_of(*path);
}

std::string directory_text_of(std::string_view executable_path) {
  const std::size_t last_slash = executable_path.rfind('/');
  if (last_slash == std::string_view::npos) return "/";
  std::string directory(executable_path.substr(0, last_slash));
  directory += '/';
  return directory;
}

std::string FormPage::joined() const {
  std::string page;
  page.reserve(size());
  page += page_head_segment();
  page += page_greeting_segment();
  page += page_form_segment();
  page += directory;
  page += page_script_segment();
  return page;
}

FormPage show_form() {
  return FormPage{cur_dir1()};
}

}  // namespace kestrel
