#include "http/request_framing.hpp"

#include <limits>
#include <string_view>

namespace kestrel {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `visit` with each non-empty element of the comma-separated lists of every header named
// `lower_name`, in order. Empty elements are skipped, as RFC 9110 section 5.6.1 asks.
template <typename Visit>
void for_each_list_element(const RequestHead& head, std::string_view lower_name, Visit visit) {
  for (std::size_t i = 0; i < head.header_count; ++i) {
    if (!equals_ignoring_case(head.headers[i].name, lower_name)) continue;
    std::string_view rest = head.headers[i].value;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view element = trim(rest.substr(0, comma));
      if (!element.empty()) visit(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

bool has_connection_option(const RequestHead& head, std::string_view lower_option) {
  bool found = false;
  for_each_list_element(head, "connection", [&](std::string_view option) {
    if (equals_ignoring_case(option, lower_option)) found = true;
  });
  return found;
}

// 1*DIGIT that fits in 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool wants_persistence(const RequestHead& head) {
  // "close" ends persistence in either version (RFC 9112 section 9.3); an HTTP/1.0 client must
  // also ask for it with "keep-alive".
  if (has_connection_option(head, "close")) return false;
  return head.version == HttpVersion::http11 || has_connection_option(head, "keep-alive");
}

std::optional<BodyFraming> decide_body_framing(const RequestHead& head) {
  if (head.find("transfer-encoding") != nullptr) {
    // An HTTP/1.0 peer cannot mean chunked; the header could only smuggle a second framing.
    if (head.version == HttpVersion::http10) return std::nullopt;
    std::string_view last_coding;
    for_each_list_element(head, "transfer-encoding",
                          [&](std::string_view coding) { last_coding = coding; });
    if (!equals_ignoring_case(last_coding, "chunked")) return std::nullopt;
    BodyFraming framing{BodyKind::chunked};
    framing.close_after_response = head.find("content-length") != nullptr;
    return framing;
  }

  std::optional<std::uint64_t> length;
  for (std::size_t i = 0; i < head.header_count; ++i) {
    if (!equals_ignoring_case(head.headers[i].name, "content-length")) continue;
    const std::optional<std::uint64_t> this_length = parse_content_length(head.headers[i].value);
    if (!this_length || (length && *length != *this_length)) return std::nullopt;
    length = this_length;
  }
  if (!length || *length == 0) return BodyFraming{};
  return BodyFraming{BodyKind::length, *length};
}

bool expects_continue(const RequestHead& head) {
  if (head.version != HttpVersion::http11) return false;
  const HeaderField* expect = head.find("expect");
  return expect != nullptr && equals_ignoring_case(expect->value, "100-continue");
}

}  // namespace kestrel
