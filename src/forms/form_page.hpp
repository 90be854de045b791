// The form page: three fixed segments built from assets/ at build time, and the directory text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel {

// The fixed segments, in page order around the directory text.
std::string_view page_head_segment();      // 183 bytes
std::string_view page_greeting_segment();  // 46 bytes
std::string_view page_form_segment();      // 285,198 bytes
std::string_view page_script_segment();    // 865,811 bytes

inline constexpr std::size_t page_fixed_length = 1'151'238;

// The directory of the running executable with a trailing '/', read from /proc/self/exe on
// every call, or a fixed text when that link cannot be read.
std::string cur_dir1();

// The directory text of an executable path (the pure part of cur_dir1).
std::string directory_text_of(std::string_view executable_path);

// The page as its five segments; only the directory text is owned.
struct FormPage {
  std::string directory;
  std::size_t size() const { return page_fixed_length + directory.size(); }
  // Writes the whole page as one string (for tests; the server sends the segments as they are).
  std::string joined() const;
};

FormPage show_form();

}  // namespace kestrel
