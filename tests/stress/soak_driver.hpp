// Soak mode of request_storm: steady, valid traffic (GET /, HEAD /, form posts with distinct
// values and 404s) over many keep-alive connections plus some connect-per-request ones. The
// server's resident memory is sampled; at the end it must have stayed flat, and every accepted
// submission's two lines must be in the server's standard output, whole, once, in order.
#pragma once

#include "stress_options.hpp"

namespace kestrel::stress {

// Runs the soak; 0 when nothing was wrong, 1 otherwise.
int run_soak(const Options& options);

}  // namespace kestrel::stress
