// The fixed route table: one path, its method slots and the allow text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "routing/handler.hpp"
#include "routing/methods.hpp"

namespace kestrel {

class RouteTable {
 public:
  explicit RouteTable(std::string_view path) : path_(path) {}

  // Fills the method's slot and adds its name(s) to the allow text: GET brings GET and HEAD.
  void add(Method method, const RouteHandler& handler);

  std::string_view path() const { return path_; }
  const RouteHandler* slot(Method method) const;
  std::string_view allow() const { return allow_; }

 private:
  void append_allowed(std::string_view name);

  // Every connection holds a copy of the table, so it is kept small: a slot holds the number of
  // its handler in the process-wide list of registered handlers (0: empty).
  std::string_view path_;
  std::array<std::uint8_t, static_cast<std::size_t>(Method::count)> slots_{};
  std::string allow_;
};

}  // namespace kestrel
