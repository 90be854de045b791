// The task of one connection, from the accepted socket to its close.
//
// The task has two shapes. While a request is in progress it is a coroutine (`run_connection`).
// Between requests, with no input buffered, the coroutine ends and the connection is parked:
// all it keeps is its socket, its copy of the route table and one pending readiness wait, so
// that an idle connection costs a few hundred bytes.
#pragma once

#include "routing/route_table.hpp"
#include "server/connection_socket.hpp"

namespace kestrel {

// Takes over an accepted socket: serves it, parks it between requests, and closes it at the end.
// A failure of the task is reported naming its worker thread; only this connection ends.
void start_connection(ConnectionSocket socket, const RouteTable& routes);

}  // namespace kestrel
