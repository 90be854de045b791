#include "http/request_head_parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

// The end of the run of field-value bytes from `pos`, as skip(buf, pos, value_bit) finds it, eight
// bytes at a time: a word passes whole when none of its bytes is below 0x20 or equal to 0x7F;
// otherwise its first such byte ends the run, unless that byte is a tab.
std::size_t skip_value(std::string_view buf, std::size_t pos) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101'0101'0101'0101;
    constexpr std::uint64_t highs = ones * 0x80;
    while (pos + 8 <= buf.size()) {
      std::uint64_t word;
      std::memcpy(&word, buf.data() + pos, sizeof word);
      const std::uint64_t del = word ^ (ones * 0x7F);
      // The lowest flagged byte of each term is exact: a borrow only flags bytes above a hit.
      const std::uint64_t flagged =
          ((word - ones * 0x20) & ~word & highs) | ((del - ones) & ~del & highs);
      if (flagged == 0) {
        pos += 8;
        continue;
      }
      pos += static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
      if (buf[pos] != '\t') return pos;
      ++pos;
    }
  }
  return skip(buf, pos, value_bit);
}

// The `length` bytes from `start`, which lie inside `buf`.
std::string_view part(std::string_view buf, std::size_t start, std::size_t length) {
  return std::string_view(buf.data() + start, length);
}

constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view version_prefix = "HTTP/1.";

// The outcome of one grammar step. A step never reads past the end of the buffer: running out
// of bytes before the step could decide is need_more, never an error.
enum class Step : std::uint8_t { ok, need_more, bad };

// A line ending at `pos`: CR LF or a bare LF. `pos` moves only past a whole line end.
inline Step line_end(std::string_view buf, std::size_t& pos) {
  if (pos + 2 <= buf.size() && buf[pos] == '\r' && buf[pos + 1] == '\n') {
    pos += 2;
    return Step::ok;
  }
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

}  // namespace

// The phases follow the head's order; a phase before `method` has read no token of the head yet.
enum class RequestHeadParser::Phase : std::uint8_t {
  empty_lines,  // at the start of a line before the request line
  preface,      // the bytes from head_start_ on are a proper prefix of the HTTP/2 preface
  method,       // the method, from mark_ (which is head_start_)
  target,       // the target, from mark_
  version,      // step_ bytes of "HTTP/1." matched so far
  line_end,     // the request line or a header line ends here
  line_start,   // a header line, or the empty line that ends the head, starts here
  name,         // a field name, from mark_
  value,        // a field value, its leading spaces included
  head_end,     // the empty line that ends the head
  decided,      // step_ holds the answer, pos_ the bytes it consumed
};

// Judges the bytes of `buf` from pos_ on. With `fill`, no token of the head was read before this
// call, so the views of `out` can be set while reading; without it, a head completed here is read
// once more, whole, to fill them.
template <bool fill>
HeadParseResult RequestHeadParser::run(const std::string_view buf, RequestHead& out) {
  std::size_t pos = pos_;
  std::size_t mark = mark_;
  std::size_t head_start = head_start_;
  std::size_t step = step_;
  std::size_t count = header_count_;
  Phase phase = phase_;
  [[maybe_unused]] std::size_t value_start = 0;
  if constexpr (fill) out.header_count = 0;

  const auto decide = [this](HeadParseStatus status, std::size_t consumed = 0) {
    *this = RequestHeadParser();
    phase_ = Phase::decided;
    step_ = static_cast<std::uint8_t>(status);
    pos_ = static_cast<std::uint32_t>(consumed);
    return HeadParseResult{status, consumed};
  };
  const auto refuse = [&] { return decide(HeadParseStatus::bad_request); };
  // Nothing more can be judged before more bytes arrive: keep the place, unless no more bytes
  // will ever be looked at.
  const auto wait = [&] {
    if (buf.size() == max_head_bytes) return decide(HeadParseStatus::fields_too_large);
    pos_ = static_cast<std::uint32_t>(pos);
    mark_ = static_cast<std::uint32_t>(mark);
    head_start_ = static_cast<std::uint32_t>(head_start);
    phase_ = phase;
    step_ = static_cast<std::uint8_t>(step);
    header_count_ = static_cast<std::uint8_t>(count);
    return HeadParseResult{HeadParseStatus::incomplete};
  };

  for (;;) {
    switch (phase) {
      case Phase::empty_lines:
        while (pos < buf.size() && (buf[pos] == '\r' || buf[pos] == '\n')) {
          const Step end = line_end(buf, pos);
          if (end == Step::need_more) return wait();
          if (end == Step::bad) return refuse();
        }
        if (pos == buf.size()) return wait();
        head_start = pos;
        phase = Phase::preface;
        [[fallthrough]];

      case Phase::preface: {
        const std::size_t limit = std::min(buf.size(), head_start + http2_preface.size());
        while (pos < limit && buf[pos] == http2_preface[pos - head_start]) ++pos;
        if (pos - head_start == http2_preface.size()) {
          return decide(HeadParseStatus::http2_preface, pos);
        }
        if (pos == buf.size()) return wait();
        // A byte differs: the same bytes are read again as an HTTP/1 head.
        pos = mark = head_start;
        phase = Phase::method;
        [[fallthrough]];
      }

      case Phase::method:
        pos = skip(buf, pos, tchar_bit);
        if (pos == buf.size()) return wait();
        if (pos == mark || buf[pos] != ' ') return refuse();
        if constexpr (fill) out.method = part(buf, mark, pos - mark);
        mark = ++pos;
        phase = Phase::target;
        [[fallthrough]];

      case Phase::target:
        pos = skip(buf, pos, target_bit);
        if (pos == buf.size()) return wait();
        if (pos == mark || buf[pos] != ' ') return refuse();
        if constexpr (fill) out.raw_target = part(buf, mark, pos - mark);
        ++pos;
        step = 0;
        phase = Phase::version;
        [[fallthrough]];

      case Phase::version:
        // All of "HTTP/1." at once when it is there; otherwise byte by byte.
        if (step == 0 &&
            part(buf, pos, std::min(buf.size() - pos, version_prefix.size())) == version_prefix) {
          pos += version_prefix.size();
          step = version_prefix.size();
        }
        // Compared byte by byte so that a wrong version is refused before the line is complete.
        for (; step < version_prefix.size(); ++step, ++pos) {
          if (pos == buf.size()) return wait();
          if (buf[pos] != version_prefix[step]) return refuse();
        }
        if (pos == buf.size()) return wait();
        if (buf[pos] != '0' && buf[pos] != '1') return refuse();
        if constexpr (fill) {
          out.version = buf[pos] == '0' ? HttpVersion::http10 : HttpVersion::http11;
        }
        ++pos;
        phase = Phase::line_end;
        [[fallthrough]];

      case Phase::line_end:
        if (const Step end = line_end(buf, pos); end != Step::ok) {
          return end == Step::bad ? refuse() : wait();  // a control byte where the line ends
        }
        phase = Phase::line_start;
        [[fallthrough]];

      case Phase::line_start: {
        if (pos == buf.size()) return wait();
        const char first = buf[pos];
        if (first == '\r' || first == '\n') {
          phase = Phase::head_end;
          continue;
        }
        if (has(first, ows_bit)) return refuse();  // obsolete line folding
        if (count == max_header_lines) return decide(HeadParseStatus::fields_too_large);
        ++count;
        mark = pos;
        phase = Phase::name;
        [[fallthrough]];
      }

      case Phase::name:
        pos = skip(buf, pos, tchar_bit);
        if (pos == buf.size()) return wait();
        if (pos == mark || buf[pos] != ':') return refuse();
        if constexpr (fill) {
          out.headers[count - 1].name = part(buf, mark, pos - mark);
          value_start = skip(buf, pos + 1, ows_bit);
          pos = value_start - 1;  // spaces are value bytes: no need to look at them again
        }
        ++pos;
        phase = Phase::value;
        [[fallthrough]];

      case Phase::value:
        pos = skip_value(buf, pos);
        if (pos == buf.size()) return wait();
        if constexpr (fill) {
          std::size_t value_end = pos;
          while (value_end > value_start && has(buf[value_end - 1], ows_bit)) --value_end;
          out.headers[count - 1].value = part(buf, value_start, value_end - value_start);
        }
        phase = Phase::line_end;
        continue;

      case Phase::head_end:
        if (const Step end = line_end(buf, pos); end != Step::ok) {
          return end == Step::bad ? refuse() : wait();
        }
        if constexpr (fill) {
          out.header_count = count;
          if (out.raw_target.size() > max_target_bytes) {
            return decide(HeadParseStatus::uri_too_long);
          }
          if (!parse_request_target(out.raw_target, out.target)) return refuse();
          return decide(HeadParseStatus::complete, pos);
        } else {
          RequestHeadParser whole;
          const HeadParseResult result = whole.run<true>(buf.substr(0, pos), out);
          *this = whole;
          return result;
        }

      case Phase::decided:
        return repeat(buf, out);
    }
  }
}

// The answer already given, with the views of a complete head filled again from `window`.
HeadParseResult RequestHeadParser::repeat(std::string_view window, RequestHead& out) const {
  const auto status = static_cast<HeadParseStatus>(step_);
  if (status == HeadParseStatus::complete) {
    RequestHeadParser whole;
    return whole.run<true>(window.substr(0, pos_), out);
  }
  return {status, status == HeadParseStatus::http2_preface ? pos_ : 0};
}

HeadParseResult RequestHeadParser::parse(std::string_view buffer, RequestHead& out) {
  // Only the first max_head_bytes are looked at, so that the answer for a buffer never depends
  // on how its bytes were split between reads: a head must be complete within them.
  const std::string_view window = buffer.substr(0, std::min(buffer.size(), max_head_bytes));
  if (window.size() < pos_) reset();
  if (phase_ == Phase::decided) return repeat(window, out);
  if (phase_ <= Phase::preface) return run<true>(window, out);
  return run<false>(window, out);
}

HeadParseResult RequestHeadParser::finish(std::string_view buffer, RequestHead& out) {
  const HeadParseResult result = parse(buffer, out);
  if (result.status != HeadParseStatus::incomplete || phase_ != Phase::preface) return result;
  // The rest of the preface will not come: its start is read as an HTTP/1 head.
  phase_ = Phase::method;
  pos_ = mark_ = head_start_;
  return parse(buffer, out);
}

HeadParseResult parse_request_head(std::string_view buffer, RequestHead& out) {
  RequestHeadParser parser;
  return parser.parse(buffer, out);
}

}  // namespace kestrel
