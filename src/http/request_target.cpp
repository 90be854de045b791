#include "http/request_target.hpp"

#include <array>
#include <cstddef>

namespace kestrel {
namespace {

// Byte classes of the target grammar, one bit each.
constexpr std::uint8_t path_bit = 1;      // a byte the path may hold
constexpr std::uint8_t query_bit = 2;     // a byte the query may hold
constexpr std::uint8_t reg_name_bit = 4;  // unreserved / sub-delims, and '%' (checked apart)
constexpr std::uint8_t userinfo_bit = 8;  // as reg_name_bit, and ':'
constexpr std::uint8_t scheme_bit = 16;   // ALPHA / DIGIT / "+" / "-" / "."
constexpr std::uint8_t alpha_bit = 32;
constexpr std::uint8_t hex_bit = 64;
constexpr std::uint8_t digit_bit = 128;

constexpr bool in(unsigned c, unsigned lo, unsigned hi) {
  return c >= lo && c <= hi;
}

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    std::uint8_t bits = 0;
    // No '#' or '?' (they end the path), no grave accent, no '<' or '>'.
    if (c == 0x21 || c == 0x22 || in(c, 0x24, 0x3B) || c == 0x3D || in(c, 0x40, 0x5F) ||
        in(c, 0x61, 0x7E)) {
      bits |= path_bit;
    }
    // No '#' (it ends the query), no double quote, no '<' or '>'.
    if (c == 0x21 || in(c, 0x24, 0x3B) || c == 0x3D || in(c, 0x3F, 0x7E)) bits |= query_bit;
    const bool alpha = in(c, 'a', 'z') || in(c, 'A', 'Z');
    const bool digit = in(c, '0', '9');
    if (alpha || digit || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' ||
        c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
        c == ';' || c == '=' || c == '%') {
      bits |= reg_name_bit | userinfo_bit;
    }
    if (c == ':') bits |= userinfo_bit;
    if (alpha) bits |= alpha_bit;
    if (alpha || digit || c == '+' || c == '-' || c == '.') bits |= scheme_bit;
    if (digit || in(c, 'a', 'f') || in(c, 'A', 'F')) bits |= hex_bit;
    if (digit) bits |= digit_bit;
    t[c] = bits;
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> classes = make_classes();

bool has(char c, std::uint8_t bit) {
  return (classes[static_cast<unsigned char>(c)] & bit) != 0;
}

bool all_of(std::string_view s, std::uint8_t bit) {
  for (char c : s) {
    if (!has(c, bit)) return false;
  }
  return true;
}

// Bytes of `s` that are in class `bit`, with every '%' followed by two hex digits.
bool all_of_pct(std::string_view s, std::uint8_t bit) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !has(s[i + 1], hex_bit) || !has(s[i + 2], hex_bit)) return false;
      i += 2;
    } else if (!has(s[i], bit)) {
      return false;
    }
  }
  return true;
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool is_ipv4(std::string_view s) {
  int octets = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && has(s[i], digit_bit) && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    if (++octets == 4) return i == s.size();
    if (i == s.size() || s[i] != '.') return false;
    ++i;
  }
}

// Up to eight 16-bit pieces separated by ':', at most one "::", an IPv4 tail counting as two.
bool is_ipv6(std::string_view s) {
  int pieces = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  }
  while (true) {
    const std::size_t start = i;
    while (i < s.size() && has(s[i], hex_bit)) ++i;
    if (i < s.size() && s[i] == '.') {
      if (!is_ipv4(s.substr(start))) return false;
      pieces += 2;
      break;
    }
    if (i == start || i - start > 4) return false;
    ++pieces;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;
    }
  }
  return compressed ? pieces <= 7 : pieces == 8;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool is_ipv_future(std::string_view s) {
  if (s.empty() || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t i = 1;
  while (i < s.size() && has(s[i], hex_bit)) ++i;
  if (i == 1 || i == s.size() || s[i] != '.') return false;
  ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] == '%' || !has(s[i], userinfo_bit)) return false;
  }
  return true;
}

// host [ ":" port ]. The host is an IP literal in brackets or a non-empty reg-name (which also
// covers IPv4 addresses). An empty port is refused when `port_required`.
bool is_host_port(std::string_view s, bool port_required) {
  std::size_t host_end = 0;
  if (!s.empty() && s[0] == '[') {
    host_end = s.find(']');
    if (host_end == std::string_view::npos) return false;
    const std::string_view literal = s.substr(1, host_end - 1);
    if (!is_ipv6(literal) && !is_ipv_future(literal)) return false;
    ++host_end;
  } else {
    host_end = s.find(':');
    if (host_end == std::string_view::npos) host_end = s.size();
    if (host_end == 0 || !all_of_pct(s.substr(0, host_end), reg_name_bit)) return false;
  }
  if (host_end == s.size()) return !port_required;
  if (s[host_end] != ':') return false;
  const std::string_view port = s.substr(host_end + 1);
  if (port_required && port.empty()) return false;
  return all_of(port, digit_bit);
}

// [ userinfo "@" ] host [ ":" port ]
bool is_authority(std::string_view s) {
  const std::size_t at = s.find('@');
  if (at == std::string_view::npos) return is_host_port(s, false);
  return all_of_pct(s.substr(0, at), userinfo_bit) && is_host_port(s.substr(at + 1), false);
}

// Splits `rest`, which starts with '/', '?' or '#' or is empty, into path and query. The path
// stays empty when `rest` has none.
bool parse_path_and_query(std::string_view rest, RequestTarget& out) {
  std::size_t i = 0;
  while (i < rest.size() && has(rest[i], path_bit)) ++i;
  out.path = rest.substr(0, i);
  out.query = {};
  if (i < rest.size() && rest[i] == '?') {
    const std::size_t start = ++i;
    while (i < rest.size() && has(rest[i], query_bit)) ++i;
    out.query = rest.substr(start, i - start);
  }
  // Whatever follows '#' is the fragment, which the server never sees as part of the request.
  return i == rest.size() || rest[i] == '#';
}

}  // namespace

bool parse_request_target(std::string_view raw, RequestTarget& out) {
  out = RequestTarget{};
  if (raw.empty()) return false;
  if (raw == "*") {
    out.form = TargetForm::asterisk;
    out.path = raw;
    return true;
  }
  if (raw[0] == '/') {
    out.form = TargetForm::origin;
    return parse_path_and_query(raw, out);
  }

  // A scheme followed by "://" makes the absolute form; a host and port alone the authority form.
  std::size_t scheme_end = 0;
  if (has(raw[0], alpha_bit)) {
    scheme_end = 1;
    while (scheme_end < raw.size() && has(raw[scheme_end], scheme_bit)) ++scheme_end;
  }
  if (scheme_end > 0 && raw.substr(scheme_end, 3) == "://") {
    const std::size_t authority_start = scheme_end + 3;
    const std::size_t authority_end = raw.find_first_of("/?#", authority_start);
    const std::string_view authority = raw.substr(authority_start, authority_end - authority_start);
    if (authority.empty() || !is_authority(authority)) return false;
    out.form = TargetForm::absolute;
    if (authority_end == std::string_view::npos) {
      out.path = "/";
      return true;
    }
    if (!parse_path_and_query(raw.substr(authority_end), out)) return false;
    if (out.path.empty()) out.path = "/";
    return true;
  }

  if (!is_host_port(raw, true)) return false;
  out.form = TargetForm::authority;
  return true;
}

}  // namespace kestrel
