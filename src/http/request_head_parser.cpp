#include "http/request_head_parser.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestrel {
namespace {

// Byte classes of the head grammar, one bit each.
constexpr std::uint8_t tchar_bit = 1;   // RFC 9110 tchar: methods and field names
constexpr std::uint8_t target_bit = 2;  // 0x21-0x7E without '<' and '>'
constexpr std::uint8_t value_bit = 4;   // HTAB, 0x20-0x7E, 0x80-0xFF
constexpr std::uint8_t ows_bit = 8;     // SP, HTAB

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    std::uint8_t bits = 0;
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      bits |= tchar_bit;
    }
    if (c >= 0x21 && c <= 0x7E && c != '<' && c != '>') bits |= target_bit;
    if (c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80) bits |= value_bit;
    if (c == ' ' || c == '\t') bits |= ows_bit;
    t[c] = bits;
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> classes = make_classes();

bool has(char c, std::uint8_t bit) {
  return (classes[static_cast<unsigned char>(c)] & bit) != 0;
}

std::size_t skip(std::string_view buf, std::size_t pos, std::uint8_t bit) {
  while (pos < buf.size() && has(buf[pos], bit)) ++pos;
  return pos;
}

constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The outcome of one grammar step. A step never reads past the end of the buffer: running out
// of bytes before the step could decide is need_more, never an error.
enum class Step : std::uint8_t { ok, need_more, bad };

// A line ending at `pos`: CR LF or a bare LF.
Step line_end(std::string_view buf, std::size_t& pos) {
  if (pos == buf.size()) return Step::need_more;
  if (buf[pos] == '\n') {
    ++pos;
    return Step::ok;
  }
  if (buf[pos] != '\r') return Step::bad;
  if (pos + 1 == buf.size()) return Step::need_more;
  if (buf[pos + 1] != '\n') return Step::bad;
  pos += 2;
  return Step::ok;
}

// method SP request-target SP HTTP-version line-end
Step request_line(std::string_view buf, std::size_t& pos, RequestHead& out) {
  std::size_t start = pos;
  pos = skip(buf, pos, tchar_bit);
  if (pos == buf.size()) return Step::need_more;
  if (pos == start || buf[pos] != ' ') return Step::bad;
  out.method = buf.substr(start, pos - start);

  start = ++pos;
  pos = skip(buf, pos, target_bit);
  if (pos == buf.size()) return Step::need_more;
  if (pos == start || buf[pos] != ' ') return Step::bad;
  out.raw_target = buf.substr(start, pos - start);
  ++pos;

  // Compared byte by byte so that a wrong version is refused before the line is complete.
  constexpr std::string_view version_prefix = "HTTP/1.";
  for (char expected : version_prefix) {
    if (pos == buf.size()) return Step::need_more;
    if (buf[pos++] != expected) return Step::bad;
  }
  if (pos == buf.size()) return Step::need_more;
  switch (buf[pos++]) {
    case '0':
      out.version = HttpVersion::http10;
      break;
    case '1':
      out.version = HttpVersion::http11;
      break;
    default:
      return Step::bad;
  }
  return line_end(buf, pos);
}

// field-name ":" OWS field-value OWS line-end
Step header_line(std::string_view buf, std::size_t& pos, HeaderField& field) {
  const std::size_t name_start = pos;
  pos = skip(buf, pos, tchar_bit);
  if (pos == buf.size()) return Step::need_more;
  if (pos == name_start || buf[pos] != ':') return Step::bad;
  field.name = buf.substr(name_start, pos - name_start);

  const std::size_t value_start = skip(buf, pos + 1, ows_bit);
  pos = skip(buf, value_start, value_bit);
  if (pos == buf.size()) return Step::need_more;
  std::size_t value_end = pos;
  while (value_end > value_start && has(buf[value_end - 1], ows_bit)) --value_end;
  field.value = buf.substr(value_start, value_end - value_start);
  return line_end(buf, pos);  // refuses a control byte where the line should end
}

HeadParseStatus to_status(Step step, std::string_view window) {
  if (step == Step::bad) return HeadParseStatus::bad_request;
  return window.size() == max_head_bytes ? HeadParseStatus::fields_too_large
                                         : HeadParseStatus::incomplete;
}

}  // namespace

HeadParseResult parse_request_head(std::string_view buffer, RequestHead& out) {
  out.header_count = 0;
  // Only the first max_head_bytes are looked at, so that the answer for a buffer never depends
  // on how its bytes were split between reads: a head must be complete within them.
  const std::string_view buf = buffer.substr(0, std::min(buffer.size(), max_head_bytes));

  std::size_t pos = 0;
  while (pos < buf.size() && (buf[pos] == '\r' || buf[pos] == '\n')) {
    const Step step = line_end(buf, pos);
    if (step != Step::ok) return {to_status(step, buf)};
  }

  const std::string_view rest = buf.substr(pos);
  if (rest.substr(0, http2_preface.size()) == http2_preface.substr(0, rest.size())) {
    if (rest.size() < http2_preface.size()) return {to_status(Step::need_more, buf)};
    return {HeadParseStatus::http2_preface, pos + http2_preface.size()};
  }

  if (const Step step = request_line(buf, pos, out); step != Step::ok) {
    return {to_status(step, buf)};
  }

  while (true) {
    if (pos == buf.size()) return {to_status(Step::need_more, buf)};
    const char first = buf[pos];
    if (first == '\r' || first == '\n') {
      if (const Step step = line_end(buf, pos); step != Step::ok) return {to_status(step, buf)};
      break;
    }
    if (has(first, ows_bit)) return {HeadParseStatus::bad_request};  // obsolete line folding
    if (out.header_count == max_header_lines) return {HeadParseStatus::fields_too_large};
    if (const Step step = header_line(buf, pos, out.headers[out.header_count]); step != Step::ok) {
      return {to_status(step, buf)};
    }
    ++out.header_count;
  }

  if (out.raw_target.size() > max_target_bytes) return {HeadParseStatus::uri_too_long};
  if (!parse_request_target(out.raw_target, out.target)) return {HeadParseStatus::bad_request};
  return {HeadParseStatus::complete, pos};
}

}  // namespace kestrel
