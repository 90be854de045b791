// Decoding of application/x-www-form-urlencoded text: pair splitting, '+' and percent escapes,
// UTF-8 with replacement of ill-formed bytes, and assembly of the Input record.
#include "forms/form_input.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrel {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// What a byte at the start of a UTF-8 sequence asks of the bytes after it. The first continuation
// byte has its own bounds (they exclude overlongs, surrogates and code points above U+10FFFF);
// every later one lies in 80..BF. A byte that cannot start a sequence (80..BF, C0, C1, F5..FF)
// has continuations == 0; so does ASCII, which is not looked up here.
struct LeadByte {
  std::uint8_t continuations = 0;
  std::uint8_t first_min = 0x80;
  std::uint8_t first_max = 0xBF;
};

constexpr LeadByte lead_byte_rule(unsigned byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF};
  if (byte == 0xE0) return {2, 0xA0, 0xBF};
  if (byte == 0xED) return {2, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {2, 0x80, 0xBF};
  if (byte == 0xF0) return {3, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {3, 0x80, 0xBF};
  if (byte == 0xF4) return {3, 0x80, 0x8F};
  return {};
}

constexpr auto lead_bytes = [] {
  std::array<LeadByte, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) table[byte] = lead_byte_rule(byte);
  return table;
}();

// The value of a hexadecimal digit, or -1 for any other byte.
constexpr auto hex_values = [] {
  std::array<std::int8_t, 256> table{};
  for (auto& value : table) value = -1;
  for (int digit = 0; digit < 10; ++digit) table['0' + digit] = static_cast<std::int8_t>(digit);
  for (int digit = 0; digit < 6; ++digit) {
    table['a' + digit] = static_cast<std::int8_t>(10 + digit);
    table['A' + digit] = static_cast<std::int8_t>(10 + digit);
  }
  return table;
}();

bool is_continuation_in(unsigned char byte, std::uint8_t min, std::uint8_t max) {
  return byte >= min && byte <= max;
}

// The bytes that end a run of plain ASCII: '+', '%' and every byte above 0x7F.
constexpr auto ends_ascii_run = [] {
  std::array<bool, 256> table{};
  table['+'] = true;
  table['%'] = true;
  for (unsigned byte = 0x80; byte < 256; ++byte) table[byte] = true;
  return table;
}();

// Length of the longest prefix of `text` that decoding would copy unchanged: no '+', no '%', and
// only whole well-formed UTF-8 sequences.
std::size_t plain_prefix_length(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t at = 0;
  for (;;) {
    while (at < size && !ends_ascii_run[bytes[at]]) ++at;
    if (at == size || bytes[at] < 0x80) break;
    const LeadByte lead = lead_bytes[bytes[at]];
    if (lead.continuations == 0 || size - at <= lead.continuations) break;
    if (!is_continuation_in(bytes[at + 1], lead.first_min, lead.first_max)) break;
    std::size_t next = 2;
    while (next <= lead.continuations && is_continuation_in(bytes[at + next], 0x80, 0xBF)) ++next;
    if (next <= lead.continuations) break;
    at += 1u + lead.continuations;
  }
  return at;
}

// Appends decoded bytes to a string as UTF-8, replacing every maximal ill-formed subsequence with
// one U+FFFD. Bytes of an unfinished sequence are appended as they arrive and taken back if the
// sequence breaks; the byte that broke it is then read afresh.
class Utf8Appender {
 public:
  explicit Utf8Appender(std::string& out) : out_(out) {}

  bool between_sequences() const { return pending_ == 0; }

  void push(unsigned char byte) {
    if (pending_ == 0) {
      if (byte < 0x80) {
        out_.push_back(static_cast<char>(byte));
        return;
      }
      const LeadByte lead = lead_bytes[byte];
      if (lead.continuations == 0) {
        out_.append(replacement_character);
        return;
      }
      sequence_start_ = out_.size();
      out_.push_back(static_cast<char>(byte));
      pending_ = lead.continuations;
      min_ = lead.first_min;
      max_ = lead.first_max;
      return;
    }
    if (!is_continuation_in(byte, min_, max_)) {
      abandon_sequence();
      push(byte);
      return;
    }
    out_.push_back(static_cast<char>(byte));
    --pending_;
    min_ = 0x80;
    max_ = 0xBF;
  }

  // Ends the input: a sequence still unfinished becomes one U+FFFD.
  void finish() {
    if (pending_ != 0) abandon_sequence();
  }

 private:
  void abandon_sequence() {
    out_.resize(sequence_start_);
    out_.append(replacement_character);
    pending_ = 0;
  }

  std::string& out_;
  std::size_t sequence_start_ = 0;
  std::uint8_t pending_ = 0;  // continuation bytes still expected
  std::uint8_t min_ = 0x80;   // bounds of the next continuation byte
  std::uint8_t max_ = 0xBF;
};

// The Input fields by the key that fills them, in field order: a missing field is reported for
// the first empty slot in this order.
struct Field {
  std::string_view key;
  std::string Input::*slot;
};
constexpr std::array<Field, 3> fields = {{
    {"name", &Input::name},
    {"email", &Input::email},
    {"hidden1", &Input::hidden1},
}};

// The longest raw key that can still decode to a field name: each of its bytes escaped.
constexpr std::size_t max_raw_field_key = [] {
  std::size_t longest = 0;
  for (const auto& field : fields) longest = std::max(longest, field.key.size());
  return 3 * longest;
}();

FormDecodeError field_error(std::string_view words, std::string_view key) {
  std::string message;
  message.reserve(words.size() + key.size() + 3);
  message.append(words).append(" `").append(key).push_back('`');
  return FormDecodeError{std::move(message)};
}

// Decodes one raw key or value into `out`, replacing what it held.
void decode_form_component_into(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  Utf8Appender utf8(out);
  std::size_t at = 0;
  while (at < raw.size()) {
    if (utf8.between_sequences()) {
      const std::size_t plain = plain_prefix_length(raw.substr(at));
      out.append(raw.substr(at, plain));
      at += plain;
      if (at == raw.size()) break;
    }
    auto byte = static_cast<unsigned char>(raw[at]);
    ++at;
    if (byte == '+') {
      byte = ' ';
    } else if (byte == '%' && raw.size() - at >= 2) {
      const int high = hex_values[static_cast<unsigned char>(raw[at])];
      const int low = hex_values[static_cast<unsigned char>(raw[at + 1])];
      if (high >= 0 && low >= 0) {
        byte = static_cast<unsigned char>(high * 16 + low);
        at += 2;
      }
    }
    utf8.push(byte);
  }
  utf8.finish();
}

// One '&'-separated sequence of urlencoded text, split at its first '=' but not yet decoded.
struct RawPair {
  std::string_view key;
  std::string_view value;
};

// Takes the next non-empty sequence off the front of `rest`; nothing once `rest` is used up.
std::optional<RawPair> next_raw_pair(std::string_view& rest) {
  while (!rest.empty()) {
    const std::size_t ampersand = rest.find('&');
    const std::string_view sequence = rest.substr(0, ampersand);
    rest = ampersand == std::string_view::npos ? std::string_view{} : rest.substr(ampersand + 1);
    if (sequence.empty()) continue;
    const std::size_t equals = sequence.find('=');
    if (equals == std::string_view::npos) return RawPair{sequence, {}};
    return RawPair{sequence.substr(0, equals), sequence.substr(equals + 1)};
  }
  return std::nullopt;
}

}  // namespace

std::string decode_form_component(std::string_view raw) {
  std::string out;
  decode_form_component_into(raw, out);
  return out;
}

std::optional<std::pair<std::string, std::string>> FormPairs::next() {
  std::optional<RawPair> raw = next_raw_pair(rest_);
  if (!raw) return std::nullopt;
  return std::pair{decode_form_component(raw->key), decode_form_component(raw->value)};
}

// The pairs as FormPairs gives them, without their intermediate strings: a key that decodes to
// itself (no '+', no '%', well-formed UTF-8, as the field names are) is compared as it stands,
// and a value is decoded straight into its field, or not at all when its key selects none.
FormDecodeResult decode_form_input(std::string_view body) {
  Input input;
  std::array<bool, fields.size()> filled{};
  std::string decoded_key;
  std::string_view rest = body;
  while (std::optional<RawPair> raw = next_raw_pair(rest)) {
    std::string_view key = raw->key;
    // Every raw byte, or escape of three, gives at least one decoded byte: a longer raw key can
    // never be a field name, and is skipped without being decoded.
    if (key.size() > max_raw_field_key) continue;
    if (plain_prefix_length(key) != key.size()) {
      decode_form_component_into(key, decoded_key);
      key = decoded_key;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (key != fields[i].key) continue;
      if (filled[i]) return field_error("duplicate field", fields[i].key);
      decode_form_component_into(raw->value, input.*fields[i].slot);
      filled[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!filled[i]) return field_error("missing field", fields[i].key);
  }
  return input;
}

}  // namespace kestrel
