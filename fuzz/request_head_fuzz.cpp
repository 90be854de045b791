// Parses arbitrary bytes as a request head, whole and as a connection would see them arrive,
// and checks that both agree and that every view stays inside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view buffer(reinterpret_cast<const char*>(data), size);
  static RequestHead head;
  const HeadParseResult whole = kestrel::parse_request_head(buffer, head);
  require(whole.consumed <= size);
  if (whole.status == HeadParseStatus::complete) check_complete_head(buffer, whole, head);

  // The connection parses again from the start each time bytes arrive. Read sizes come from the
  // first byte. Every prefix is undecided or already gives the final answer.
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 32;
  bool decided = false;
  static RequestHead partial_head;
  for (std::size_t received = 0;; received = received + step < size ? received + step : size) {
    const HeadParseResult partial =
        kestrel::parse_request_head(buffer.substr(0, received), partial_head);
    if (partial.status != HeadParseStatus::incomplete) decided = true;
    if (decided) {
      require(partial.status == whole.status);
      if (partial.status == HeadParseStatus::complete) require(partial.consumed == whole.consumed);
    }
    if (received == size) break;
  }
  return 0;
}
