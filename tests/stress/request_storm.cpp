// request_storm: a structure-aware end-to-end fuzz client for kestrel_demo, and its soak run.
//
// Storm mode (the default, storm_driver.cpp) generates HTTP/1.x requests from a grammar
// (request_grammar.cpp), mutates some of them, and sends them over parallel connections to the
// server on 127.0.0.1:3000 as each connection's script says (connection_script.cpp): split into
// several sends at random byte boundaries, pipelined or one at a time, and sometimes cut off,
// reset or half-closed. Whatever comes back is checked against what the response oracle
// (tests/support/oracle/) allows for the bytes sent. After every batch a fresh connection checks
// that GET / is still answered with the whole page, and (with --pid) that the server process is
// still alive.
//
// Everything a connection sends follows from the seed and the connection's number
// (random_source.hpp), so one connection can be replayed alone: --seed S --replay N prints its
// bytes and what came back.
//
// Soak mode (--soak SECONDS, soak_driver.cpp) drives steady, valid traffic instead: GET /,
// HEAD /, form posts with distinct values and 404s over many keep-alive connections plus some
// connect-per-request ones, samples the server's resident memory, and at the end checks that the
// memory stayed flat and that every accepted submission's two lines are in the server's standard
// output.
//
// Only the standard library, POSIX and the shared test support. Every wait has a deadline.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "soak_driver.hpp"
#include "storm_driver.hpp"
#include "stress_options.hpp"

namespace kestrel::stress {
namespace {

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "request_storm: %s\n"
               "usage: request_storm [--requests N] [--seed S] [--connections C] [--pid P]\n"
               "                     [--batch N] [--deadline-ms MS] [--quiet-ms MS] [--replay ID]\n"
               "       request_storm --soak SECONDS [--pid P] [--soak-stdout FILE]\n"
               "                     [--keepalive N] [--oneshot N] [--seed S]\n",
               problem);
  std::exit(2);
}

std::uint64_t number(const char* text, const char* option) {
  std::uint64_t value = 0;
  const std::string_view view(text);
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size()) {
    usage((std::string("bad value for ") + option).c_str());
  }
  return value;
}

}  // namespace
}  // namespace kestrel::stress

int main(int argc, char** argv) {
  using namespace kestrel::stress;
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + std::string(option)).c_str());
    const char* value = argv[++i];
    if (option == "--requests") {
      options.requests = number(value, argv[i - 1]);
    } else if (option == "--seed") {
      options.seed = number(value, argv[i - 1]);
      options.seed_given = true;
    } else if (option == "--connections") {
      options.connections = std::max<std::size_t>(1, number(value, argv[i - 1]));
    } else if (option == "--pid") {
      options.pid = static_cast<long>(number(value, argv[i - 1]));
    } else if (option == "--batch") {
      options.batch = std::max<std::uint64_t>(1, number(value, argv[i - 1]));
    } else if (option == "--deadline-ms") {
      options.deadline_ms = static_cast<int>(number(value, argv[i - 1]));
    } else if (option == "--quiet-ms") {
      options.quiet_ms = static_cast<int>(number(value, argv[i - 1]));
    } else if (option == "--replay") {
      options.replay = number(value, argv[i - 1]);
    } else if (option == "--soak") {
      options.soak_seconds = static_cast<int>(number(value, argv[i - 1]));
    } else if (option == "--soak-stdout") {
      options.soak_stdout = value;
    } else if (option == "--keepalive") {
      options.soak_keepalive = number(value, argv[i - 1]);
    } else if (option == "--oneshot") {
      options.soak_oneshot = number(value, argv[i - 1]);
    } else {
      usage(("unknown option " + std::string(option)).c_str());
    }
  }
  if (!options.seed_given) {
    options.seed = static_cast<std::uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count() % 1'000'000'000);
  }
  if (options.soak_seconds > 0) return run_soak(options);
  return run_storm(options);
}
