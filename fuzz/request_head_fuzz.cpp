// Parses arbitrary bytes as a request head, whole and as a connection would see them arrive (the
// one-shot parse of each prefix, and the resumable parser fed read by read), and checks that all
// agree, that finish() answers as it should, and that every view stays inside the buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request_framing.hpp"
#include "http/request_head_parser.hpp"

namespace {

using kestrel::HeadParseResult;
using kestrel::HeadParseStatus;
using kestrel::RequestHead;

void require(bool condition) {
  if (!condition) std::abort();
}

bool inside(std::string_view part, std::string_view buffer) {
  return part.data() >= buffer.data() && part.data() + part.size() <= buffer.data() + buffer.size();
}

void check_complete_head(std::string_view buffer, const HeadParseResult& result,
                         const RequestHead& head) {
  require(result.consumed > 0 && result.consumed <= buffer.size());
  require(result.consumed <= kestrel::max_head_bytes);
  const std::string_view used = buffer.substr(0, result.consumed);
  require(!head.method.empty() && inside(head.method, used));
  require(!head.raw_target.empty() && inside(head.raw_target, used));
  require(head.raw_target.size() <= kestrel::max_target_bytes);
  require(head.header_count <= kestrel::max_header_lines);
  for (std::size_t i = 0; i < head.header_count; ++i) {
    const kestrel::HeaderField& field = head.headers[i];
    require(!field.name.empty() && inside(field.name, used));
    require(field.value.empty() || inside(field.value, used));
    if (!field.value.empty()) {
      require(field.value.front() != ' ' && field.value.front() != '\t');
      require(field.value.back() != ' ' && field.value.back() != '\t');
    }
  }
  const kestrel::RequestTarget& target = head.target;
  const bool absolute_root = target.form == kestrel::TargetForm::absolute && target.path == "/";
  require(target.path.empty() || absolute_root || inside(target.path, head.raw_target));
  require(target.query.empty() || inside(target.query, head.raw_target));
  if (target.form == kestrel::TargetForm::origin) require(target.path.front() == '/');
  if (target.form == kestrel::TargetForm::authority) require(target.path.empty());

  (void)kestrel::wants_persistence(head);
  (void)kestrel::expects_continue(head);
  if (const auto framing = kestrel::decide_body_framing(head)) {
    require(framing->kind != kestrel::BodyKind::length || framing->length > 0);
    require(!framing->close_after_response || framing->kind == kestrel::BodyKind::chunked);
  }

  // The head alone, without what follows it, parses the same way.
  RequestHead again;
  const HeadParseResult alone = kestrel::parse_request_head(used, again);
  require(alone.status == HeadParseStatus::complete && alone.consumed == result.consumed);
  require(again.header_count == head.header_count && again.method == head.method);
}

bool same_part(std::string_view a, std::string_view a_buffer, std::string_view b,
               std::string_view b_buffer) {
  return a == b && inside(a, a_buffer) && inside(b, b_buffer) &&
         a.data() - a_buffer.data() == b.data() - b_buffer.data();
}

// Both heads hold the same parts at the same places of their own buffers.
bool same_head(const RequestHead& a, std::string_view a_buffer, const RequestHead& b,
               std::string_view b_buffer) {
  if (!same_part(a.method, a_buffer, b.method, b_buffer) ||
      !same_part(a.raw_target, a_buffer, b.raw_target, b_buffer) || a.version != b.version ||
      a.target.form != b.target.form || a.target.path != b.target.path ||
      a.target.query != b.target.query || a.header_count != b.header_count) {
    return false;
  }
  for (std::size_t i = 0; i < a.header_count; ++i) {
    if (!same_part(a.headers[i].name, a_buffer, b.headers[i].name, b_buffer) ||
        !same_part(a.headers[i].value, a_buffer, b.headers[i].value, b_buffer)) {
      return false;
    }
  }
  return true;
}

bool same_result(const HeadParseResult& a, const HeadParseResult& b) {
  return a.status == b.status && a.consumed == b.consumed;
}

// What finish() owes for `buffer`, given the one-shot answer for it: that answer, except that
// bytes which are only the start of the HTTP/2 preface are read as an HTTP/1 head, refused at the
// '2' of its version (its 12th byte) and incomplete before it.
HeadParseResult finish_answer(std::string_view buffer, const HeadParseResult& one_shot) {
  if (one_shot.status != HeadParseStatus::incomplete) return one_shot;
  constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string_view rest = buffer;
  while (!rest.empty() && (rest.front() == '\n' || rest.substr(0, 2) == "\r\n")) {
    rest.remove_prefix(rest.front() == '\n' ? 1 : 2);
  }
  if (rest.size() >= 12 && preface.substr(0, rest.size()) == rest) {
    return {HeadParseStatus::bad_request};
  }
  return one_shot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view buffer(reinterpret_cast<const char*>(data), size);
  static RequestHead head;
  const HeadParseResult whole = kestrel::parse_request_head(buffer, head);
  require(whole.consumed <= size);
  if (whole.status == HeadParseStatus::complete) check_complete_head(buffer, whole, head);

  // The bytes arrive in reads whose sizes come from the input's bytes, taken from its end (a read
  // may bring nothing), in a buffer that moves at every read. At each read, the resumable parser
  // answers as the one-shot parse of the bytes so far, and finish() on a copy of it answers as
  // the peer closing there would be answered. Every prefix is undecided or already gives the
  // final answer.
  if (size == 0) return 0;
  const std::size_t unit = 1 + size / 256;
  kestrel::RequestHeadParser parser;
  static RequestHead partial_head;
  static RequestHead resumed_head;
  static RequestHead finished_head;
  bool decided = false;
  std::size_t received = 0;
  bool last_was_empty = false;
  std::string copies[2];  // the buffer of each read is the other one
  for (std::size_t read = 0;; ++read) {
    const std::string& moved = copies[read % 2].assign(buffer.substr(0, received));
    const HeadParseResult partial = kestrel::parse_request_head(moved, partial_head);
    if (partial.status != HeadParseStatus::incomplete) decided = true;
    if (decided) require(same_result(partial, whole));

    kestrel::RequestHeadParser finishing = parser;
    const HeadParseResult finished = finishing.finish(moved, finished_head);
    require(same_result(finished, finish_answer(moved, partial)));

    const HeadParseResult resumed = parser.parse(moved, resumed_head);
    require(same_result(resumed, partial));
    if (resumed.status == HeadParseStatus::complete) {
      require(same_head(resumed_head, moved, partial_head, moved));
      require(same_head(finished_head, moved, partial_head, moved));
    }
    if (received == size) break;

    const std::uint8_t choice = data[size - 1 - read % size];
    std::size_t length = choice >= 0xF0 ? (choice - 0xEF) * 16 * unit : choice % 9 * unit;
    if (length == 0 && last_was_empty) length = 1;
    last_was_empty = length == 0;
    received = std::min(size, received + length);
  }
  // The peer closes after the last read; the buffer has moved again.
  require(same_result(parser.finish(buffer, resumed_head), finish_answer(buffer, whole)));
  if (whole.status == HeadParseStatus::complete) {
    require(same_head(resumed_head, buffer, head, buffer));
  }
  return 0;
}
