// The form page: four fixed segments built from assets/ at build time, and the directory text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Generated with the segments: page_head_length and the other segment lengths, and
// page_fixed_length (their sum, the page without the directory text).
#include "page_lengths.hpp"

namespace kestrel {

// The fixed segments, in page order around the directory text (which comes after the form
// segment).
std::string_view page_head_segment();      // page_head_length bytes
std::string_view page_greeting_segment();  // page_greeting_length bytes
std::string_view page_form_segment();      // page_form_length bytes
std::string_view page_script_segment();    // page_script_length bytes

// The directory text of an executable path: its directory with a trailing '/'.
std::string directory_text_of(std::string_view executable_path);

// The page as its five segments; only the directory text is owned.
struct FormPage {
  std::string directory;
  std::size_t size() const { return page_fixed_length + directory.size(); }
  // Writes the whole page as one string (for tests; the server sends the segments as they are).
  std::string joined() const;
};

}  // namespace kestrel
