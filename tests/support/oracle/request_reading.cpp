/*
 * Reads the bytes a client sent as HTTP/1 requests and records what they ask for and where they
 * can be refused. read_head splits the head into lines, gives the first to read_request_line and
 * the others to read_field_line, and collects failures, each with the number of input bytes needed
 * to know it. decide_framing, decide_persistence and wants_continue then work from the HeadReading
 * alone, while read_chunked goes back to the raw bytes. Where readers may differ, the result says
 * "maybe" instead of choosing. Input that merely stops early is no failure, since the rest may
 * still come.
 */
#include "request_reading.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "expected_texts.hpp"
#include "observable_limits.hpp"

namespace kestrel::expected {
namespace {

bool is_tchar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar);
}

bool is_field_value_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return c == '\t' || (b >= 0x20 && b != 0x7F);
}

bool is_hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Comma-separated list elements, trimmed, the empty ones left out.
std::vector<std::string_view> list_elements(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view element = trim(value.substr(0, comma));
    if (!element.empty()) out.push_back(element);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// One line of the head: [begin, content_end) is its text; `next` the offset after its line feed.
struct Line {
  std::size_t begin = 0;
  std::size_t content_end = 0;
  std::size_t next = 0;
  bool ended = false;
  bool cr_last = false;  // not ended, but a CR is the input's last byte: the text is whole
  std::optional<std::size_t> lone_cr_known_at;  // a CR not followed by LF
};

Line next_line(std::string_view in, std::size_t begin) {
  Line line;
  line.begin = begin;
  std::size_t i = begin;
  for (; i < in.size(); ++i) {
    if (in[i] == '\n') {
      line.ended = true;
      line.content_end = (i > begin && in[i - 1] == '\r') ? i - 1 : i;
      line.next = i + 1;
      break;
    }
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] != '\n' && !line.lone_cr_known_at) {
      // A CR can be called lone only after the next byte has come: in "a\rb" the CR is at offset 1
      // and the failure is known after 3 bytes.
      line.lone_cr_known_at = i + 2;
    }
  }
  if (!line.ended) {
    line.cr_last = i > begin && in[i - 1] == '\r';
    line.content_end = line.cr_last ? i - 1 : i;
    line.next = in.size();
  }
  return line;
}

// The failures of the request line `line` (the target's form aside), and its parts.
void read_request_line(std::string_view in, const Line& line, HeadReading& head) {
  // `at` counts the bytes that must have arrived, so a bad byte at offset n is known at n + 1.
  auto fail = [&](int status, std::size_t at) { head.failures.push_back({status, at}); };
  const std::string_view text = in.substr(line.begin, line.content_end - line.begin);
  // The byte after the text: where a line that ends too early shows it.
  const std::size_t line_end_known = line.content_end + 1;
  // Every part is read to its end, so that each failure it holds is known.
  std::size_t i = 0;
  bool method_failed = false;
  while (i < text.size() && text[i] != ' ') {
    if (!is_tchar(text[i]) && !method_failed) {
      fail(400, line.begin + i + 1);
      method_failed = true;
    }
    ++i;
  }
  const bool text_whole = line.ended || line.cr_last;
  head.method = std::string(text.substr(0, i));
  if (i == text.size()) {
    if (text_whole) fail(400, line_end_known);
    return;
  }
  if (i == 0) fail(400, line.begin + 1);
  const std::size_t target_begin = ++i;
  bool target_failed = false;
  while (i < text.size() && text[i] != ' ') {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x21 || b > 0x7E || b == '<' || b == '>') && !target_failed) {
      fail(400, line.begin + i + 1);
      target_failed = true;
    }
    // Tested for equality, so an overlong target is recorded once, at its 65,535th byte, however
    // many more follow.
    if (i - target_begin + 1 == target_byte_limit + 1) fail(414, line.begin + i + 1);
    ++i;
  }
  head.target = std::string(text.substr(target_begin, i - target_begin));
  if (i == text.size()) {
    if (text_whole) fail(400, line_end_known);
    return;
  }
  if (head.target.empty()) fail(400, line.begin + i + 1);
  const TargetReading target = read_target(head.target);
  // A target that already failed for a bad byte keeps the place recorded there; a further 400 at
  // its start would claim that the failure is known earlier.
  if (!target_failed && !head.target.empty() && target.certainly_refused) {
    // Where the target first goes wrong is the server's to find; no later than its end.
    fail(400, line.begin + target_begin + 1);
  }
  const std::string_view version = text.substr(i + 1);
  for (std::size_t k = 0; k < version.size(); ++k) {
    // The two versions differ only in their last digit, so testing each byte against both accepts
    // no mixture; `k < 8` turns a ninth byte into a failure.
    const bool fits = k < 8 && (version[k] == "HTTP/1.0"[k] || version[k] == "HTTP/1.1"[k]);
    if (!fits) {
      fail(400, line.begin + i + 1 + k + 1);
      return;
    }
  }
  if (!text_whole) return;
  if (version.size() < 8) {
    fail(400, line_end_known);
    return;
  }
  head.version = std::string(version);
}

void read_field_line(std::string_view in, const Line& line, HeadReading& head) {
  auto fail = [&](int status, std::size_t at) { head.failures.push_back({status, at}); };
  const std::string_view text = in.substr(line.begin, line.content_end - line.begin);
  std::size_t i = 0;
  while (i < text.size() && text[i] != ':') {
    if (!is_tchar(text[i])) {
      fail(400, line.begin + i + 1);
      return;
    }
    ++i;
  }
  if (i == text.size()) {
    if (line.ended || line.cr_last) fail(400, line.content_end + 1);
    return;
  }
  if (i == 0) {
    fail(400, line.begin + 1);
    return;
  }
  for (std::size_t k = i + 1; k < text.size(); ++k) {
    if (!is_field_value_byte(text[k])) {
      fail(400, line.begin + k + 1);
      return;
    }
  }
  // An unfinished line may still change its value, so only an ended one becomes a field. Names are
  // stored in lower case, which HeadReading::values relies on.
  if (line.ended) {
    head.fields.push_back({lower(text.substr(0, i)), std::string(trim(text.substr(i + 1)))});
  }
}

// The authority of an absolute-form target, or an authority-form target: certain when it is a
// plain host name or address with an optional port, `maybe` when only the wider grammar of
// authorities could accept it.
enum class Verdict { good, maybe, bad };

// `port_required` marks an authority-form target such as host:443, which must name a port; in an
// absolute-form target the port may be absent or empty.
Verdict read_authority(std::string_view authority, bool port_required) {
  if (authority.empty()) return Verdict::bad;
  for (char c : authority) {
    const bool allowed = std::isalnum(static_cast<unsigned char>(c)) ||
                         std::string_view("-._~!$&'()*+,;=:@%[]").find(c) != std::string::npos;
    if (!allowed) return Verdict::bad;
  }
  // In an absolute-form target the user information, up to the last '@', takes no part in the
  // host and port (an authority-form target has none).
  if (const std::size_t at = authority.rfind('@'); !port_required && at != std::string_view::npos) {
    // User information: unreserved bytes, whole percent escapes, sub-delimiters and ':' only;
    // anything else is judged by the wider grammar (either answer is allowed).
    const std::string_view user = authority.substr(0, at);
    for (std::size_t i = 0; i < user.size(); ++i) {
      const char c = user[i];
      if (c == '%') {
        if (i + 2 >= user.size() || !std::isxdigit(static_cast<unsigned char>(user[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(user[i + 2]))) {
          return Verdict::maybe;
        }
        i += 2;
        continue;
      }
      const bool allowed = std::isalnum(static_cast<unsigned char>(c)) ||
                           std::string_view("-._~!$&'()*+,;=:").find(c) != std::string::npos;
      if (!allowed) return Verdict::maybe;
    }
    authority.remove_prefix(at + 1);
    if (authority.empty()) return Verdict::bad;
  }
  const std::size_t colon = authority.rfind(':');
  const bool bracketed = authority.front() == '[';
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // A colon inside brackets belongs to the address: in "[::1]" the last colon comes before the ']'
  // and there is no port, in "[::1]:80" it comes after and the port is 80.
  if (colon != std::string_view::npos && (!bracketed || colon > authority.find(']'))) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  const bool port_digits =
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (port_required && (!has_port || port.empty())) return Verdict::bad;
  if (!port_digits) return Verdict::bad;
  if (host.empty()) return Verdict::bad;
  const bool plain_host = std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
  return plain_host ? Verdict::good : Verdict::maybe;
}

// The path and query rules of an origin-form target (from its first '/').
bool path_and_query_allowed(std::string_view rest) {
  // The fragment is cut off first, so nothing in it can refuse the target. A backquote counts only
  // in the path and a double quote only in the query.
  const std::size_t hash = rest.find('#');
  rest = rest.substr(0, hash);
  const std::size_t question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  if (path.find('`') != std::string_view::npos) return false;
  if (question != std::string_view::npos &&
      rest.substr(question + 1).find('"') != std::string_view::npos) {
    return false;
  }
  return true;
}

}  // namespace

// `name` must be in lower case. The views point into `fields`, so they last only as long as this
// head is left unchanged.
std::vector<std::string_view> HeadReading::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& field : fields) {
    if (field.name == name) out.push_back(field.value);
  }
  return out;
}

TargetReading read_target(std::string_view target) {
  TargetReading out;
  if (target.starts_with('/')) {
    out.certainly_refused = !path_and_query_allowed(target);
    out.path = std::string(target.substr(0, target.find_first_of("?#")));
    return out;
  }
  if (target == "*") {
    out.path = "*";
    return out;
  }
  const std::size_t scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string_view scheme = target.substr(0, scheme_end);
    const bool scheme_ok =
        !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front())) &&
        std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    const std::string_view rest = target.substr(scheme_end + 3);
    // The authority may end at a query or fragment with no path between: when "h?q=1" follows the
    // scheme, the authority is h and the path becomes "/".
    const std::size_t authority_end = rest.find_first_of("/?#");
    const Verdict authority = read_authority(rest.substr(0, authority_end), false);
    const std::string_view after =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (!scheme_ok || authority == Verdict::bad ||
        !path_and_query_allowed("/" + std::string(after))) {
      out.certainly_refused = true;
      return out;
    }
    out.maybe_refused = authority == Verdict::maybe;
    const std::string_view path = after.substr(0, after.find_first_of("?#"));
    out.path = path.empty() ? "/" : std::string(path);
    return out;
  }
  const Verdict authority = read_authority(target, true);
  // What is left can only be authority form, which has no user information, so an '@' refuses it;
  // `path` is not set.
  out.certainly_refused = authority == Verdict::bad || target.find('@') != std::string_view::npos;
  out.maybe_refused = authority == Verdict::maybe;
  return out;
}

HeadReading read_head(std::string_view in, std::size_t start) {
  HeadReading head;
  head.start = start;
  std::size_t at = start;
  // Empty lines before the request line.
  while (true) {
    if (at < in.size() && in[at] == '\n') {
      ++at;
    } else if (at + 1 < in.size() && in[at] == '\r' && in[at + 1] == '\n') {
      at += 2;
    } else {
      break;
    }
  }
  head.line_start = at;
  // Nothing past the byte limit changes what the head earns (one that has not ended by then
  // gets 431), so its lines are read no further: a client may send megabytes behind it.
  in = in.substr(0, std::min(in.size(), std::max(at, start + head_byte_limit) + 2));
  std::size_t header_lines = 0;
  bool request_line = true;
  while (at < in.size()) {
    const Line line = next_line(in, at);
    if (line.lone_cr_known_at) head.failures.push_back({400, *line.lone_cr_known_at});
    if (request_line) {
      read_request_line(in, line, head);
      request_line = false;
    } else if (line.content_end == line.begin && line.ended) {
      // An empty line cut before its LF reaches neither this branch nor the next, so the head
      // stays incomplete until the LF comes.
      head.complete = true;
      head.end = line.next;
      break;
    } else if (line.content_end > line.begin || line.ended) {
      if (in[line.begin] == ' ' || in[line.begin] == '\t') {
        // A line that starts with white space would continue the field before it; such folding is
        // refused at its first byte.
        head.failures.push_back({400, line.begin + 1});
      } else {
        read_field_line(in, line, head);
      }
      // Every line between the request line and the empty line counts, failed ones too. The 101st
      // earns 431 at its first byte, and the equality keeps later lines from adding more.
      if (++header_lines == header_line_limit + 1) {
        head.failures.push_back({431, line.begin + 1});
      }
    }
    at = line.next;
    if (at - start >= head_byte_limit) break;
  }
  head.end_arrived = head.complete;
  if (!head.failures.empty()) head.complete = false;
  const bool too_long =
      head.end_arrived ? head.end - start > head_byte_limit : in.size() - start >= head_byte_limit;
  // A head of exactly 417,792 bytes passes. When that many have come without its end, the end can
  // only lie beyond the limit, so 431 is known at that count and not later.
  if (too_long) {
    head.failures.push_back({431, start + head_byte_limit});
    head.complete = false;
  }
  // Failures are recorded out of order, since a target's form is judged after its bytes;
  // answerable_failures needs the earliest first.
  std::sort(head.failures.begin(), head.failures.end(),
            [](const HeadFailure& a, const HeadFailure& b) { return a.known_at < b.known_at; });
  return head;
}

// Keeps the earliest failure of each status, which works only because read_head sorted them: 400
// known at 12, 400 at 40 and 431 at 900 leave the first and the last. Failures known only beyond
// the byte limit are dropped, as the 431 for length comes before them.
std::vector<HeadFailure> answerable_failures(const HeadReading& head) {
  std::vector<HeadFailure> out;
  for (const auto& failure : head.failures) {
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const HeadFailure& f) { return f.status == failure.status; });
    if (!seen && failure.known_at <= head.start + head_byte_limit) out.push_back(failure);
  }
  return out;
}

Framing decide_framing(const HeadReading& head) {
  Framing framing;
  // Transfer-Encoding is looked at first, and when it is present Content-Length is never
  // consulted.
  const auto codings_fields = head.values("transfer-encoding");
  if (!codings_fields.empty()) {
    if (head.version == "HTTP/1.0") {
      framing.refused = true;
      return framing;
    }
    std::vector<std::string_view> codings;
    for (std::string_view value : codings_fields) {
      for (std::string_view coding : list_elements(value)) codings.push_back(coding);
    }
    // Codings from all header lines form one list in order. Chunked must be last, because it marks
    // where the body ends: "gzip, chunked" is read, "chunked, gzip" is refused.
    if (codings.empty() || lower(codings.back()) != "chunked") {
      framing.refused = true;
      return framing;
    }
    framing.kind = BodyKind::chunked;
    // Chunked applied twice is refused by some readers.
    framing.maybe_refused = std::count_if(codings.begin(), codings.end(), [](std::string_view c) {
                              return lower(c) == "chunked";
                            }) > 1;
    return framing;
  }
  const auto lengths = head.values("content-length");
  if (lengths.empty()) return framing;
  std::optional<unsigned long long> first;
  for (std::string_view value : lengths) {
    // Digits only, so a list such as "5, 5" in one field is refused, and a sign or an empty value
    // too.
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      framing.refused = true;
      return framing;
    }
    std::string_view digits = value;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    unsigned long long n = 0;
    bool overflow = false;
    for (char c : digits) {
      const unsigned d = static_cast<unsigned>(c - '0');
      // Asks beforehand whether n * 10 + d would pass the maximum, 18446744073709551615: with n =
      // 1844674407370955161 the digit 5 still fits and 6 does not. From then on n stays at the
      // maximum and the length counts as one that may be refused.
      if (n > (std::numeric_limits<unsigned long long>::max() - d) / 10) overflow = true;
      n = overflow ? std::numeric_limits<unsigned long long>::max() : n * 10 + d;
    }
    if (overflow) framing.maybe_refused = true;
    if (first && *first != n) {
      framing.refused = true;
      return framing;
    }
    if (value != lengths.front()) framing.maybe_refused = true;  // equal numbers, other texts
    first = n;
  }
  framing.length = *first;
  framing.kind = framing.length == 0 ? BodyKind::none : BodyKind::length;
  return framing;
}

// Gives two answers: whether the connection may go on, and whether it may close. HTTP/1.1 goes on
// unless told to close; any other version closes unless asked to keep alive, and there both tokens
// together allow either outcome.
Persistence decide_persistence(const HeadReading& head) {
  bool close = false;
  bool keep_alive = false;
  for (std::string_view value : head.values("connection")) {
    for (std::string_view token : list_elements(value)) {
      close = close || lower(token) == "close";
      keep_alive = keep_alive || lower(token) == "keep-alive";
    }
  }
  if (head.version == "HTTP/1.1") return {!close, close};
  if (keep_alive && close) return {true, true};
  return {keep_alive, !keep_alive};
}

ContinueWish wants_continue(const HeadReading& head) {
  if (head.version != "HTTP/1.1") return {};
  const auto values = head.values("expect");
  if (values.empty()) return {};
  const bool first = lower(values.front()) == "100-continue";
  const bool any = std::any_of(values.begin(), values.end(),
                               [](std::string_view v) { return lower(v) == "100-continue"; });
  // Sure only for a single Expect field; with several, one of which is "100-continue", the first
  // answer is false and the second true.
  return {first && values.size() == 1, any};
}

// Decodes chunks from `start` for as far as the input goes. A return that does not set `end` means
// more bytes are needed, and `content` then holds the part decoded so far. For
// "3\r\nabc\r\n0\r\n\r\n" read from offset 0 the content is abc and `end_offset` is 13, the first
// byte after the body.
ChunkedReading read_chunked(std::string_view in, std::size_t start) {
  ChunkedReading out;
  std::size_t at = start;
  // A line ending in CR LF from `at`; none while it has not arrived; sets `bad` on a stray byte.
  auto line_end = [&](std::size_t from, bool& bad) -> std::optional<std::size_t> {
    for (std::size_t i = from; i < in.size(); ++i) {
      const auto b = static_cast<unsigned char>(in[i]);
      if (b == '\r') {
        if (i + 1 >= in.size()) return std::nullopt;
        if (in[i + 1] != '\n') bad = true;
        return i;
      }
      if (b == '\n' || (b < 0x20 && b != '\t') || b == 0x7F) {
        bad = true;
        return i;
      }
    }
    return std::nullopt;
  };
  while (true) {
    bool bad = false;
    const std::optional<std::size_t> end = line_end(at, bad);
    // The chunk size, then optional extensions.
    std::size_t i = at;
    // A line cut right after its CR is whole but for the LF: its content can be judged, while
    // the verdict on the LF waits for the next byte.
    const bool cut_after_cr = !end && in.size() > at && in.back() == '\r';
    const bool whole = end || cut_after_cr;
    const std::size_t limit = end.value_or(in.size() - (cut_after_cr ? 1 : 0));
    unsigned long long size = 0;
    bool overflow = false;
    while (i < limit && is_hex(in[i])) {
      const int digit = std::isdigit(static_cast<unsigned char>(in[i]))
                            ? in[i] - '0'
                            : std::tolower(static_cast<unsigned char>(in[i])) - 'a' + 10;
      // The top four bits must be free before the shift: sixteen significant digits fit, a
      // seventeenth overflows, and leading zeros cost nothing.
      if (size > (std::numeric_limits<unsigned long long>::max() >> 4)) overflow = true;
      size = (size << 4) | static_cast<unsigned>(digit);
      ++i;
    }
    // Finding no digit is an error only when another byte stands there or the line is whole; with
    // no input left the size may still come.
    if (i == at && (i < limit || whole)) {
      out.end = ChunkedReading::End::malformed;
      return out;
    }
    if (overflow) {
      out.end = ChunkedReading::End::malformed;
      return out;
    }
    const std::string_view extensions = in.substr(i, limit - i);
    std::string_view rest = extensions;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    const bool stray = !rest.empty() && rest.front() != ';';
    // White space after the size is allowed only before a ';'. While the line is unfinished that
    // ';' may still come, so "5 " waits and "5 \r\n" is malformed.
    const bool only_space = rest.empty() && !extensions.empty() && whole;
    if (stray || only_space) {
      out.end = ChunkedReading::End::malformed;
      return out;
    }
    // Extensions beyond "name" and "name=token": a strict reader may refuse them.
    while (whole && !rest.empty()) {
      rest.remove_prefix(1);  // ';'
      const std::size_t next = rest.find(';');
      const std::string_view one = trim(rest.substr(0, next));
      const std::size_t eq = one.find('=');
      const bool plain = is_token(one.substr(0, eq)) &&
                         (eq == std::string_view::npos || is_token(one.substr(eq + 1)));
      if (!plain) {
        // Records how much content had been decoded, since a strict reader would stop at this
        // chunk's size line, before its data.
        out.may_refuse_at.push_back(out.content.size());
        break;
      }
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    }
    if (!end) {
      out.end = bad ? ChunkedReading::End::malformed : ChunkedReading::End::unfinished;
      return out;
    }
    if (bad) {
      out.end = ChunkedReading::End::malformed;
      return out;
    }
    at = *end + 2;
    if (size == 0) break;
    const std::size_t available = in.size() - at;
    // Compared with what is left before anything is added to `at`, so a huge size cannot wrap the
    // offset around.
    if (available < size) {
      out.content.append(in.substr(at));
      return out;
    }
    out.content.append(in.substr(at, size));
    at += size;
    // The CR and LF after the data are tested one at a time, each as soon as it has come, so a
    // wrong first byte is reported even if the second is missing.
    if (at < in.size() && in[at] != '\r') {
      out.end = ChunkedReading::End::malformed;
      return out;
    }
    if (at + 1 < in.size() && in[at + 1] != '\n') {
      out.end = ChunkedReading::End::malformed;
      return out;
    }
    if (at + 2 > in.size()) return out;
    at += 2;
  }
  // The trailer section, then the empty line.
  while (true) {
    bool bad = false;
    const std::optional<std::size_t> end = line_end(at, bad);
    if (bad) {
      out.end = ChunkedReading::End::malformed;
      return out;
    }
    if (!end) return out;
    if (*end == at) {
      out.end = ChunkedReading::End::done;
      out.end_offset = at + 2;
      return out;
    }
    const std::string_view field = in.substr(at, *end - at);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) {
      // A doubtful trailer does not end the reading: a reader may refuse it or pass over it, and
      // by now the content is whole.
      out.may_refuse_at.push_back(out.content.size());
    }
    at = *end + 2;
  }
}

// The value must begin with the form type exactly, in lower case; parameters such as ";
// charset=utf-8" may follow. A control character other than tab, or a byte above 0x7E, anywhere in
// it refuses the whole value.
bool is_form_content_type(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (c != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return value.starts_with(form_type);
}

}  // namespace kestrel::expected
