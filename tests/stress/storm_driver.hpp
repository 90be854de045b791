// Storm mode of request_storm: generated and mutated requests over parallel connections, sent
// in random pieces, pipelined or one at a time, and sometimes cut off, reset or half-closed.
// Whatever comes back is checked as far as it can be; after every batch a fresh connection
// checks that GET / is still answered with the whole page, and (with a pid) that the server
// process is still alive. With a replay number, only that connection is run and shown.
#pragma once

#include "stress_options.hpp"

namespace kestrel::stress {

// Runs the storm; 0 when nothing was wrong, 1 otherwise.
int run_storm(const Options& options);

}  // namespace kestrel::stress
