// The command-line settings of request_storm, for both of its modes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::stress {

struct Options {
  std::uint64_t requests = 300'000;
  std::uint64_t seed = 0;
  bool seed_given = false;
  std::size_t connections = 16;
  std::uint64_t batch = 5000;
  long pid = 0;
  int deadline_ms = 2000;
  int quiet_ms = 100;
  int check_timeout_ms = 5000;
  std::optional<std::uint64_t> replay;
  int soak_seconds = 0;
  std::size_t soak_keepalive = 64;
  std::size_t soak_oneshot = 8;
  int rss_interval_s = 5;
  std::string soak_stdout;
};

}  // namespace kestrel::stress
