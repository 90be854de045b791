// Parses arbitrary bytes as a request-target and checks what routing relies on: the path and
// query are pieces of the target (or the literal "/" and "*"), and each form has its shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_target.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  kestrel::RequestTarget target;
  if (!kestrel::parse_request_target(raw, target)) return 0;
  require(inside(target.query, raw));
  require(target.query.find('#') == std::string_view::npos);
  switch (target.form) {
    case kestrel::TargetForm::asterisk:
      require(raw == "*" && target.path == "*");
      break;
    case kestrel::TargetForm::origin:
      require(raw.front() == '/' && target.path.data() == raw.data());
      require(target.path.find_first_of("?#") == std::string_view::npos);
      break;
    case kestrel::TargetForm::absolute:
      require(target.path == "/" || (inside(target.path, raw) && target.path.front() == '/'));
      break;
    case kestrel::TargetForm::authority:
      require(target.path.empty() && target.query.empty());
      break;
  }
  return 0;
}
