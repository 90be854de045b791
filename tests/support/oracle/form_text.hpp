// A submitted form body as a client can predict its fate: the three fields, or the message of the
// 422 refusal. Written from the urlencoded rules, not from the server's decoder.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace kestrel::expected {

struct FormFields {
  std::string name;
  std::string email;
  std::string hidden1;
};

// One urlencoded key or value: '+' to space, then %XX escapes in one pass, then the bytes read as
// UTF-8 with every maximal ill-formed part replaced by U+FFFD.
std::string decode_form_component(std::string_view raw);

// `bytes` as UTF-8, every maximal ill-formed part replaced by U+FFFD.
std::string replace_ill_formed_utf8(std::string_view bytes);

// The fields of `body`, or the message (such as "missing field `email`") that refuses it.
std::variant<FormFields, std::string> decode_form_body(std::string_view body);

// What an accepted form prints: the name and the hidden value, a line each.
inline std::string printed_lines(const FormFields& fields) {
  return fields.name + "\n" + fields.hidden1 + "\n";
}

}  // namespace kestrel::expected
