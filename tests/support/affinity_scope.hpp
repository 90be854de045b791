// Runs the calling thread on some CPUs until destroyed; a server started meanwhile inherits them.
#pragma once

#include <sched.h>

#include <vector>

namespace kestrel::testing {

class AffinityScope {
 public:
  explicit AffinityScope(const std::vector<int>& cpus) {
    CPU_ZERO(&saved_);
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    applied_ = ::sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~AffinityScope() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  AffinityScope(const AffinityScope&) = delete;
  AffinityScope& operator=(const AffinityScope&) = delete;
  bool applied() const { return applied_; }

 private:
  cpu_set_t saved_;
  bool applied_ = false;
};

}  // namespace kestrel::testing
