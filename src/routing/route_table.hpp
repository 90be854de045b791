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
  explicit RouteTable(std::string_view path);

  // Fills the method's slot and adds its name(s) to the allow text: GET brings GET and HEAD.
  void add(Method method, const RouteHandler& handler);

  std::string_view path() const { return text_->path; }
  const RouteHandler* slot(Method method) const;
  std::string_view allow() const { return text_->allow; }

  // The texts of a table: fixed once the table is built, and shared by all its copies.
  struct Text {
    std::string path;
    std::string allow;
  };

 private:
  void append_allowed(std::string_view name);

  // Every connection holds a copy of the table, so it is kept small (16 bytes): a slot holds
  // the number of its handler in the process-wide list of registered handlers (0: empty), and
  // the texts, which never change once the table is built, are held once for the process.
  Text* text_;
  std::array<std::uint8_t, static_cast<std::size_t>(Method::count)> slots_{};
};

}  // namespace kestrel
