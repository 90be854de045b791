// Runs the form content-type test on arbitrary bytes and checks it against its definition:
// visible ASCII and tabs only, and the form type, case and all, at the start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "forms/form_content_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  bool clean = true;
  for (std::size_t i = 0; i < size; ++i) {
    clean = clean && ((data[i] >= 0x20 && data[i] <= 0x7E) || data[i] == '\t');
  }
  const std::string_view type = "application/x-www-form-urlencoded";
  bool expected = clean && value.size() >= type.size() && value.substr(0, type.size()) == type;
  if (kestrel::is_form_content_type(value) != expected) std::abort();
  return 0;
}
