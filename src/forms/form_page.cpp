// The form page: the four fixed segments, generated from assets/form_page.html and the pictures
// and linked in from page_build/, around a directory text.
#include "forms/form_page.hpp"

#include <cstddef>
#include <string>
#include <string_view>

// Defined in page_build/page_segments.S.
extern "C" {
// Each begin/end pair marks the bounds of one segment. Only the addresses are used, and the length
// is their difference, so the bytes need no terminating null.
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

// Both pointers must belong to the same segment, begin first: a negative difference would become a
// huge size_t.
std::string_view linked_segment(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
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

// "/usr/bin/app" gives "/usr/bin/". For "/app" the part before the slash is empty, so the result
// is "/", the same as for a path with no slash at all.
std::string directory_text_of(std::string_view executable_path) {
  const std::size_t last_slash = executable_path.rfind('/');
  if (last_slash == std::string_view::npos) return "/";
  std::string directory(executable_path.substr(0, last_slash));
  directory += '/';
  return directory;
}

std::string FormPage::joined() const {
  std::string page;
  // size() adds the generated fixed length to the directory's, so the appends below fit in one
  // allocation as long as the linked segments have their generated lengths.
  page.reserve(size());
  page += page_head_segment();
  page += page_greeting_segment();
  page += page_form_segment();
  page += directory;
  page += page_script_segment();
  return page;
}

}  // namespace kestrel
