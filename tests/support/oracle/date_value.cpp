/*
 * Recognises the date value of a response by its form and takes it out of a head, so that heads
 * written at different seconds can be compared. mask_date finds the first date header and asks
 * is_imf_fixdate about its value; only a value of the right form is replaced. Both work on the
 * given text alone and keep no state.
 */
#include "date_value.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace kestrel::testing {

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
  // The marker starts with the line break before the header, so the same text inside another value
  // does not match, and the name must be in lower case.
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
