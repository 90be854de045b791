// One decoded form submission and its decoding from application/x-www-form-urlencoded text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrel {

struct Input {
  std::string name;
  std::string email;
  std::string hidden1;
};

struct FormDecodeError {
  std::string message;  // e.g. "missing field `email`"
};

using FormDecodeResult = std::variant<Input, FormDecodeError>;

// Decodes a whole submitted body into the three required fields.
FormDecodeResult decode_form_input(std::string_view body);

// Decodes one raw key or value: '+' to space, percent escapes, then UTF-8 with every maximal
// ill-formed subsequence replaced by U+FFFD.
std::string decode_form_component(std::string_view raw);

// Splits urlencoded text into decoded (key, value) pairs, one at a time, in input order.
class FormPairs {
 public:
  explicit FormPairs(std::string_view input) : rest_(input) {}
  // The next pair, or nothing once the input is used up.
  std::optional<std::pair<std::string, std::string>> next();

 private:
  std::string_view rest_;
};

inline FormPairs parse_form_pairs(std::string_view input) {
  return FormPairs(input);
}

}  // namespace kestrel
