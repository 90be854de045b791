/*
 * Splits a raw response head at its CRLFs into status line, numeric status and name/value pairs,
 * which the header lookup and body_length then read. Lookup ignores case and gives the first
 * match, so a repeated name yields its earliest value.
 */
#include "http_response.hpp"

#include <cctype>

namespace kestrel::testing {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(std::string(name))) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::header_names() const {
  std::vector<std::string> names;
  for (const auto& entry : headers) names.push_back(entry.first);
  return names;
}

HttpResponse parse_response_head(std::string head) {
  HttpResponse response;
  response.head = std::move(head);
  std::size_t line_end = response.head.find("\r\n");
  response.status_line = response.head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters, with the status at 9 to 11. A shorter line leaves the status
  // 0, for which body_length gives 0.
  if (response.status_line.size() >= 12) {
    response.status = std::stoi(response.status_line.substr(9, 3));
  }
  std::size_t at = line_end + 2;
  // Stopping two bytes early leaves out the empty line: in "A\r\nB: c\r\n\r\n" (11 bytes), `at`
  // goes from 3 to 9 and the loop ends.
  while (at < response.head.size() - 2) {
    std::size_t next = response.head.find("\r\n", at);
    std::string line = response.head.substr(at, next - at);
    std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    response.headers.emplace_back(line.substr(0, colon), value);
    at = next + 2;
  }
  return response;
}

std::size_t body_length(const HttpResponse& response, bool head_request) {
  if (auto declared = response.header("content-length");
      declared && !head_request && response.status >= 200) {
    return std::stoul(*declared);
  }
  return 0;
}

}  // namespace kestrel::testing
