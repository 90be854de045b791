/*
 * Checks how a worker thread count is derived, either from the text of a setting or from a CPU
 * count capped by a cgroup quota. Setting text parses to a variant holding a count or an error,
 * while quota text parses to an optional that is empty when there is no limit. Inputs are
 * literals, so no cgroup files are needed.
 */
#include "runtime/worker_count.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "runtime/worker_pool.hpp"

namespace kestrel {
namespace {

TEST(WorkerCountSetting, AcceptsPositiveDecimalIntegers) {
  for (auto [text, count] : std::vector<std::pair<std::string, std::size_t>>{
           {"1", 1}, {"4", 4}, {"04", 4}, {"128", 128}}) {
    SCOPED_TRACE(text);
    auto parsed = parse_worker_count_setting(text);
    // ASSERT ends the test here on a mismatch; std::get below would otherwise throw.
    ASSERT_TRUE(std::holds_alternative<std::size_t>(parsed));
    EXPECT_EQ(std::get<std::size_t>(parsed), count);
  }
}

TEST(WorkerCountSetting, RefusesEverythingElseNamingTheSettingAndValue) {
  // The long number is ten times 2^64, so it overflows a 64-bit size_t.
  for (std::string text :
       {"0", "-1", "", "four", " 4", "4 ", "+4", "4.0", "0x10", "184467440737095516160", "\xff"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_worker_count_setting(text);
    ASSERT_TRUE(std::holds_alternative<WorkerCountError>(parsed));
    const std::string& message = std::get<WorkerCountError>(parsed).message;
    EXPECT_NE(message.find("\"KESTREL_WORKER_THREADS\""), std::string::npos) << message;
  }
  EXPECT_NE(std::get<WorkerCountError>(parse_worker_count_setting("abc")).message.find("\"abc\""),
            std::string::npos);
}

TEST(CpuQuota, ParsesBothCgroupVersions) {
  struct Case {
    std::optional<CpuQuota> quota;
    std::optional<std::int64_t> expected_quota;
    std::uint64_t expected_period;
  };
  std::vector<Case> cases = {
      {parse_cpu_max("150000 100000\n"), 150000, 100000},
      {parse_cpu_max("max 100000\n"), std::nullopt, 0},
      {parse_cpu_max("50000 0\n"), std::nullopt, 0},
      {parse_cfs_quota("-1\n", "100000\n"), std::nullopt, 0},
      {parse_cfs_quota("250000\n", "100000\n"), 250000, 100000},
      {parse_cfs_quota("250000\n", "0\n"), std::nullopt, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Presence is compared on its own because the block below is skipped when either side is
    // empty.
    EXPECT_EQ(cases[i].quota.has_value(), cases[i].expected_quota.has_value());
    if (cases[i].quota && cases[i].expected_quota) {
      EXPECT_EQ(cases[i].quota->quota, *cases[i].expected_quota);
      EXPECT_EQ(cases[i].quota->period, cases[i].expected_period);
    }
  }
}

TEST(WorkerCount, QuotaRoundedUpCapsTheCpuCount) {
  // 150000 / 100000 is 1.5 CPUs, rounded up to 2.
  EXPECT_EQ(worker_count_from(8, CpuQuota{150000, 100000}), 2u);
  EXPECT_EQ(worker_count_from(8, std::nullopt), 8u);
  // A hundredth of a CPU still rounds up to one worker.
  EXPECT_EQ(worker_count_from(8, CpuQuota{1000, 100000}), 1u);
  EXPECT_EQ(worker_count_from(2, CpuQuota{800000, 100000}), 2u);
  EXPECT_EQ(worker_count_from(8, CpuQuota{0, 100000}), 8u);  // a zero quota caps nothing
  EXPECT_EQ(worker_count_from(0, std::nullopt), 1u);
}

}  // namespace
}  // namespace kestrel
