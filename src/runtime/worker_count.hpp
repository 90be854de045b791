// How many worker threads the scheduler runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrel {

inline constexpr std::string_view worker_count_setting = "KESTREL_WORKER_THREADS";

struct WorkerCountError {
  std::string message;
};

// The value of the environment setting: a positive decimal integer, or the reason it is not.
std::variant<std::size_t, WorkerCountError> parse_worker_count_setting(std::string_view value);

struct CpuQuota {
  std::int64_t quota = -1;   // negative: no quota
  std::uint64_t period = 0;  // 0: no quota
};

// The quota of a cgroup v2 "cpu.max" text ("max 100000", "150000 100000").
std::optional<CpuQuota> parse_cpu_max(std::string_view text);
// The quota of cgroup v1 "cpu.cfs_quota_us" and "cpu.cfs_period_us" texts.
std::optional<CpuQuota> parse_cfs_quota(std::string_view quota_text, std::string_view period_text);

// The count from the CPUs the process may run on and an optional quota: the quota rounded up
// caps the CPU count, and the result is at least 1.
std::size_t worker_count_from(std::size_t available_cpus, std::optional<CpuQuota> quota);

// The CPUs in this process's affinity mask, or the online processors when it cannot be read.
std::size_t available_cpus();

// The CPU quota of this process's cgroup (v1 or v2), if any.
std::optional<CpuQuota> cgroup_cpu_quota();

// Reads the setting from the environment, or computes the count from the machine.
std::variant<std::size_t, WorkerCountError> decide_worker_count();

}  // namespace kestrel
