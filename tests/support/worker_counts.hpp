// The worker counts an end-to-end test's server runs with, and their names in parameterised
// tests: one worker, one per CPU (pinned workers), and more.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "affinity_scope.hpp"
#include "server_process.hpp"

namespace kestrel::testing {

// One worker per CPU the test may run on: the workers are pinned, and a connection holds a seat
// on its client's CPU, which it gives up when it closes.
inline int workers_per_cpu() {
  const int cpus = static_cast<int>(allowed_cpus().size());
  return cpus > 0 ? cpus : 1;
}

// What a connection does on its own holds at one worker and at one per CPU.
inline std::vector<int> one_and_per_cpu_workers() {
  std::vector<int> counts{1};
  if (workers_per_cpu() != 1) counts.push_back(workers_per_cpu());
  return counts;
}

// A print that blocks on one connection while its worker's loop is lent, so that another
// connection is served: one worker per CPU, and unpinned counts up to more than the kernel lets
// watch one set (120). One worker has no other to lend its loop to.
inline std::vector<int> lending_workers() {
  std::vector<int> counts;
  if (workers_per_cpu() != 1) counts.push_back(workers_per_cpu());
  for (int count : {2, 3, 120}) {
    if (count != workers_per_cpu()) counts.push_back(count);
  }
  return counts;
}

// "OneWorker", "WorkerPerCpu", "Workers3".
inline std::string workers_name(int count) {
  if (count == 1) return "OneWorker";
  if (count == workers_per_cpu()) return "WorkerPerCpu";
  return "Workers" + std::to_string(count);
}

inline std::string worker_count_name(const ::testing::TestParamInfo<int>& info) {
  return workers_name(info.param);
}

// Names a test of a case (with a `name` field) and a worker count.
template <typename Case>
std::string case_and_workers_name(const ::testing::TestParamInfo<std::tuple<Case, int>>& info) {
  return std::get<0>(info.param).name + "_" + workers_name(std::get<1>(info.param));
}

inline ServerOptions options_with_workers(int workers, StdoutMode mode = StdoutMode::pipe) {
  return {.environment = {{"KESTREL_WORKER_THREADS", std::to_string(workers)}},
          .stdout_mode = mode};
}

}  // namespace kestrel::testing
