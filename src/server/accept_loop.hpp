// Accepts connections for ever and hands each to a worker's loop.
#pragma once

#include "routing/route_table.hpp"
#include "runtime/worker_pool.hpp"

namespace kestrel {

// Accept errors that are retried at once; any other error pauses the loop for a second.
bool is_connection_error(int error_number);

// Runs on the main thread with the bound, non-blocking listener. Never returns: no failure
// ends the loop.
[[noreturn]] void accept_loop(int listener, const RouteTable& routes, WorkerPool& workers);

}  // namespace kestrel
