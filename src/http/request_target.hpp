// The request-target forms and the path that routing matches on.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrel {

enum class TargetForm : std::uint8_t { origin, absolute, authority, asterisk };

struct RequestTarget {
  TargetForm form = TargetForm::origin;
  // Origin form: the bytes before the first '?' or '#'. Absolute form: the path after the
  // authority, or "/" when nothing follows it. Asterisk form: "*". Authority form: empty.
  std::string_view path;
  // The bytes after the first '?' up to a '#' (empty when there is none).
  std::string_view query;
};

// Parses a target whose bytes have already been checked to lie in 0x21-0x7E without '<' or '>'.
// Returns false when the target fits none of the four forms or breaks a form's byte rules.
bool parse_request_target(std::string_view raw, RequestTarget& out);

}  // namespace kestrel
