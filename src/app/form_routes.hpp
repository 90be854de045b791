// The route table of this server.
#pragma once

#include "routing/route_table.hpp"

namespace kestrel {

// GET "/" (and HEAD) shows the form page, POST "/" accepts a submitted form.
RouteTable build_route_table();

}  // namespace kestrel
