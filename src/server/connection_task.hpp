// The task of one connection, from the accepted socket to its close.
//
// The task has two shapes. Between requests, with no input buffered, the connection is parked:
// all it keeps is its socket, its copy of the route table and one pending readiness wait, so
// that an idle connection costs a few hundred bytes. When the socket becomes readable, the wait's
// handler serves what has arrived at once; only a request that has to wait (for the rest of its
// head or body, or for the socket to take its response) becomes a coroutine until it is done.
#pragma once

#include "routing/route_table.hpp"
#include "server/connection_socket.hpp"

namespace kestrel {

// The connection's task, started for every accepted socket. It takes the socket over: serves it,
// parks it between requests, and closes it at the end. A failure of the task is reported naming its
// worker thread; only this connection ends.
void run_connection(ConnectionSocket socket, const RouteTable& routes);

}  // namespace kestrel
