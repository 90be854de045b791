// Feeds arbitrary bytes to form decoding. Every accepted value and every decoded component must be
// well-formed UTF-8, a refusal must carry one of the six messages, and component decoding must
// agree with a slow two-pass decoder written straight from the decoding rules.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "forms/form_input.hpp"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "form_body_fuzz: %s\n", what);
    std::abort();
  }
}

// Strict UTF-8 check by code point arithmetic: the sequence length comes from the lead byte's
// high bits, and the decoded value must be neither overlong, a surrogate, nor above U+10FFFF.
bool is_well_formed_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code_point = 0;
    std::uint32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code_point = lead & 0x1Fu;
      smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code_point = lead & 0x0Fu;
      smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code_point = lead & 0x07u;
      smallest = 0x10000;
    } else {
      return false;
    }
    if (text.size() - at < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<std::uint8_t>(text[at + k]);
      if ((byte & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (byte & 0x3Fu);
    }
    if (code_point < smallest || code_point > 0x10FFFF) return false;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
    at += length;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The well-formed UTF-8 byte sequences by their first two bytes (Unicode Table 3-7); later bytes
// are always 80..BF.
struct SequenceForm {
  std::uint8_t first_min, first_max, second_min, second_max;
  std::size_t length;
};
constexpr std::array<SequenceForm, 8> sequence_forms = {{
    {0xC2, 0xDF, 0x80, 0xBF, 2},
    {0xE0, 0xE0, 0xA0, 0xBF, 3},
    {0xE1, 0xEC, 0x80, 0xBF, 3},
    {0xED, 0xED, 0x80, 0x9F, 3},
    {0xEE, 0xEF, 0x80, 0xBF, 3},
    {0xF0, 0xF0, 0x90, 0xBF, 4},
    {0xF1, 0xF3, 0x80, 0xBF, 4},
    {0xF4, 0xF4, 0x80, 0x8F, 4},
}};

// Three separate passes: '+' to space, percent escapes, then UTF-8 where each maximal subpart of
// a well-formed sequence that does not complete (or a byte that starts none) gives one U+FFFD.
std::string reference_decode(std::string_view raw) {
  std::string spaced(raw);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');

  std::string bytes;
  for (std::size_t i = 0; i < spaced.size(); ++i) {
    if (spaced[i] == '%' && i + 2 < spaced.size() && hex_digit(spaced[i + 1]) >= 0 &&
        hex_digit(spaced[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit(spaced[i + 1]) * 16 + hex_digit(spaced[i + 2]));
      i += 2;
    } else {
      bytes += spaced[i];
    }
  }

  std::string out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[at]);
    if (lead < 0x80) {
      out += bytes[at++];
      continue;
    }
    const auto form = std::find_if(sequence_forms.begin(), sequence_forms.end(), [&](auto& f) {
      return lead >= f.first_min && lead <= f.first_max;
    });
    if (form == sequence_forms.end()) {
      out += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    std::size_t matched = 1;
    while (matched < form->length && at + matched < bytes.size()) {
      const auto byte = static_cast<std::uint8_t>(bytes[at + matched]);
      const bool fits = matched == 1 ? byte >= form->second_min && byte <= form->second_max
                                     : byte >= 0x80 && byte <= 0xBF;
      if (!fits) break;
      ++matched;
    }
    if (matched == form->length) {
      out.append(bytes, at, matched);
    } else {
      out += "\xEF\xBF\xBD";
    }
    at += matched;
  }
  return out;
}

constexpr std::array<std::string_view, 6> form_messages = {
    "duplicate field `name`", "duplicate field `email`", "duplicate field `hidden1`",
    "missing field `name`",   "missing field `email`",   "missing field `hidden1`",
};

// The record assembly as the decoding rules state it, on the decoded pairs of FormPairs: the
// first key read twice is a duplicate, then the first field in field order never read is missing.
kestrel::FormDecodeResult reference_form_input(std::string_view body) {
  constexpr std::array<std::string_view, 3> keys = {"name", "email", "hidden1"};
  std::array<std::optional<std::string>, 3> slots;
  kestrel::FormPairs pairs = kestrel::parse_form_pairs(body);
  while (auto pair = pairs.next()) {
    const auto key = std::find(keys.begin(), keys.end(), pair->first);
    if (key == keys.end()) continue;
    auto& slot = slots[static_cast<std::size_t>(key - keys.begin())];
    if (slot) return kestrel::FormDecodeError{"duplicate field `" + std::string(*key) + "`"};
    slot = std::move(pair->second);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!slots[i]) return kestrel::FormDecodeError{"missing field `" + std::string(keys[i]) + "`"};
  }
  return kestrel::Input{*slots[0], *slots[1], *slots[2]};
}

bool same_result(const kestrel::FormDecodeResult& a, const kestrel::FormDecodeResult& b) {
  if (a.index() != b.index()) return false;
  if (const auto* error = std::get_if<kestrel::FormDecodeError>(&a)) {
    return error->message == std::get<kestrel::FormDecodeError>(b).message;
  }
  const auto& x = std::get<kestrel::Input>(a);
  const auto& y = std::get<kestrel::Input>(b);
  return x.name == y.name && x.email == y.email && x.hidden1 == y.hidden1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string component = kestrel::decode_form_component(input);
  require(is_well_formed_utf8(component), "decoded component is not well-formed UTF-8");
  require(component == reference_decode(input), "decoded component differs from the reference");

  kestrel::FormPairs pairs = kestrel::parse_form_pairs(input);
  while (auto pair = pairs.next()) {
    require(is_well_formed_utf8(pair->first), "decoded key is not well-formed UTF-8");
    require(is_well_formed_utf8(pair->second), "decoded value is not well-formed UTF-8");
  }

  const kestrel::FormDecodeResult result = kestrel::decode_form_input(input);
  if (const auto* form = std::get_if<kestrel::Input>(&result)) {
    require(is_well_formed_utf8(form->name), "name is not well-formed UTF-8");
    require(is_well_formed_utf8(form->email), "email is not well-formed UTF-8");
    require(is_well_formed_utf8(form->hidden1), "hidden1 is not well-formed UTF-8");
  } else {
    const std::string& message = std::get<kestrel::FormDecodeError>(result).message;
    require(std::find(form_messages.begin(), form_messages.end(), message) != form_messages.end(),
            "refusal message is not one of the six texts");
  }
  require(same_result(result, reference_form_input(input)),
          "decode_form_input differs from the assembly of the decoded pairs");
  return 0;
}
