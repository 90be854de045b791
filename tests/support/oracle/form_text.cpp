/*
 * Works out what a urlencoded form body comes to: three fields, or the text that refuses it.
 * decode_form_body cuts the body at each '&' and passes key and value through
 * decode_form_component, which hands its bytes to replace_ill_formed_utf8; that steps through them
 * by the lengths utf8_sequence returns. Nothing is shared between calls.
 */
#include "form_text.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "expected_texts.hpp"

namespace kestrel::expected {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or the length of its
// maximal ill-formed part (at least 1) with `valid` false.
std::size_t utf8_sequence(std::string_view bytes, bool& valid) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  // Reads the first byte unchecked, so `bytes` must not be empty; the loop in
  // replace_ill_formed_utf8 sees to that.
  const std::uint8_t lead = byte(0);
  valid = false;
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead < 0x80) {
    valid = true;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Only the second byte has a narrower range: after E0 and F0 it shuts out overlong forms,
    // after ED the surrogates, after F4 values above U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return i;
    const std::uint8_t b = byte(i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    // The offending byte is not counted, so it is read again as a possible lead: E2 82 41 gives 2,
    // hence one U+FFFD and then 'A'.
    if (b < lo || b > hi) return i;
  }
  valid = true;
  return length;
}

}  // namespace

std::string replace_ill_formed_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    bool valid = false;
    const std::size_t n = utf8_sequence(bytes, valid);
    if (valid) {
      out.append(bytes.substr(0, n));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::string decode_form_component(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
               hex_value(raw[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // UTF-8 is judged only now because one character may be spread over several escapes, as in
  // %C3%A9.
  return replace_ill_formed_utf8(bytes);
}

std::variant<FormFields, std::string> decode_form_body(std::string_view body) {
  std::array<std::optional<std::string>, 3> slots;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view sequence = body.substr(0, amp);
    body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
    if (sequence.empty()) continue;
    const std::size_t eq = sequence.find('=');
    const std::string key = decode_form_component(sequence.substr(0, eq));
    const std::string value = eq == std::string_view::npos
                                  ? std::string()
                                  : decode_form_component(sequence.substr(eq + 1));
    for (std::size_t f = 0; f < form_fields.size(); ++f) {
      if (key != form_fields[f]) continue;
      // Refuses at the second occurrence, so a repeated field is reported before a missing one.
      if (slots[f]) return duplicate_field(form_fields[f]);
      slots[f] = value;
    }
  }
  for (std::size_t f = 0; f < form_fields.size(); ++f) {
    if (!slots[f]) return missing_field(form_fields[f]);
  }
  return FormFields{*slots[0], *slots[1], *slots[2]};
}

}  // namespace kestrel::expected
