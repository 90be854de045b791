// A request refused while it was being decoded: a status and a plain-text explanation.
#pragma once

#include <cstdint>
#include <string>

namespace kestrel {

struct Refusal {
  std::uint16_t status;
  std::string text;
};

}  // namespace kestrel
