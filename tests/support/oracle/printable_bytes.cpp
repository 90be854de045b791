/*
 * Writes raw bytes as a single line of printable ASCII for failure messages; printable_bytes picks
 * the parts to show and append_printable escapes them.
 */
#include "printable_bytes.hpp"

#include <cstdio>

namespace kestrel::testing {
namespace {

void append_printable(std::string& out, std::string_view part) {
  for (unsigned char c : part) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Room for a backslash, an x, two digits and the closing null; `c` is unsigned, so it
          // never needs more than two digits.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

std::string printable_bytes(std::string_view bytes, std::size_t limit) {
  std::string out;
  if (bytes.size() <= limit) {
    append_printable(out, bytes);
  } else {
    append_printable(out, bytes.substr(0, limit / 2));
    out += "...(" + std::to_string(bytes.size() - limit) + " bytes)...";
    append_printable(out, bytes.substr(bytes.size() - limit / 2));
  }
  return out;
}

}  // namespace kestrel::testing
