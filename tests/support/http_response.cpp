#include "http_response.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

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
  if (response.status_line.size() >= 12) {
    response.status = std::stoi(response.status_line.substr(9, 3));
  }
  std::size_t at = line_end + 2;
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

bool is_imf_fixdate(std::string_view text) {
  static constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT": D marks a digit, the other characters stand for themselves
  // outside the day and month names.
  static constexpr std::string_view shape = "xxx, DD xxx DDDD DD:DD:DD GMT";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'x') continue;
    if (shape[i] == 'D' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                        : text[i] != shape[i]) {
      return false;
    }
  }
  auto known = [](std::string_view name, const auto& names) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
  };
  return known(text.substr(0, 3), days) && known(text.substr(8, 3), months);
}

std::string mask_date(std::string_view head) {
  std::string text(head);
  static constexpr std::string_view marker = "\r\ndate: ";
  std::size_t start = text.find(marker);
  if (start == std::string::npos) return text;
  start += marker.size();
  std::size_t end = text.find("\r\n", start);
  if (end == std::string::npos) return text;
  if (is_imf_fixdate(std::string_view(text).substr(start, end - start))) {
    text.replace(start, end - start, "<date>");
  }
  return text;
}

}  // namespace kestrel::testing
