#include "routing/route_table.hpp"

#include <deque>
#include <stdexcept>

namespace kestrel {
namespace {

// Handlers registered in any table, numbered from 1. Filled while tables are built at start-up,
// before any connection reads them.
constexpr std::size_t max_registered_handlers = 16;
std::array<const RouteHandler*, max_registered_handlers + 1> registered_handlers{};

std::uint8_t handler_number(const RouteHandler& handler) {
  std::size_t number = 1;
  while (number <= max_registered_handlers && registered_handlers[number] &&
         registered_handlers[number] != &handler) {
    ++number;
  }
  if (number > max_registered_handlers) throw std::length_error("too many route handlers");
  registered_handlers[number] = &handler;
  return static_cast<std::uint8_t>(number);
}

// The texts of every table built, at stable addresses. Tables are built at start-up, before any
// connection reads them.
std::deque<RouteTable::Text>& table_texts() {
  static std::deque<RouteTable::Text> texts;
  return texts;
}

}  // namespace

RouteTable::RouteTable(std::string_view path)
    : text_(&table_texts().emplace_back(Text{std::string(path), {}})) {}

void RouteTable::append_allowed(std::string_view name) {
  std::string& allow = text_->allow;
  std::string_view text = allow;
  for (;;) {
    auto comma = text.find(',');
    if (text.substr(0, comma) == name) return;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!allow.empty()) allow += ',';
  allow += name;
}

const RouteHandler* RouteTable::slot(Method method) const {
  return registered_handlers[slots_[static_cast<std::size_t>(method)]];
}

void RouteTable::add(Method method, const RouteHandler& handler) {
  slots_[static_cast<std::size_t>(method)] = handler_number(handler);
  append_allowed(method_name(method));
  if (method == Method::get) append_allowed(method_name(Method::head));
}

}  // namespace kestrel
