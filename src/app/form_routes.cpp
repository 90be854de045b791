/*
 * Registers both handlers on the single path "/" and returns the finished table by value.
 */
#include "app/form_routes.hpp"

#include "app/form_handlers.hpp"

namespace kestrel {

RouteTable build_route_table() {
  RouteTable table("/");
  table.add(Method::get, show_form_handler);
  table.add(Method::post, accept_form_handler);
  return table;
}

}  // namespace kestrel
