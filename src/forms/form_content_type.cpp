/*
 * Scans the whole value before matching the prefix, so a non-ASCII byte among later parameters
 * also fails it.
 */
#include "forms/form_content_type.hpp"

namespace kestrel {

bool is_form_content_type(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte > 0x7E) && byte != '\t') return false;
  }
  return value.starts_with(form_content_type);
}

}  // namespace kestrel
