// Under a narrowed CPU set (as taskset gives), the loads size themselves
// by the CPUs allowed, not by the machine's.
#include <gtest/gtest.h>
#include <sched.h>

#include "bench_platform.h"
#include "load.h"

namespace {

TEST(NarrowedCpus, LoadThreadsFollowTheSet) {
  const std::vector<int> all = allowed_cpus();
  if (all.size() < 3) GTEST_SKIP() << "needs three CPUs to narrow to two";
  cpu_set_t saved, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  CPU_ZERO(&two);
  CPU_SET(static_cast<std::size_t>(all[0]), &two);
  CPU_SET(static_cast<std::size_t>(all[2]), &two);
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);

  const std::vector<int> seen = allowed_cpus();
  unsigned half_threads = 0, full_threads = 0, over2x_threads = 0;
  for (const auto& p : load_profiles()) {
    if (p.name == "half") half_threads = p.threads;
    if (p.name == "full") full_threads = p.threads;
    if (p.name == "over2x") over2x_threads = p.threads;
  }
  sched_setaffinity(0, sizeof saved, &saved);

  EXPECT_EQ(seen, (std::vector<int>{all[0], all[2]}));
  EXPECT_EQ(half_threads, 1U);
  EXPECT_EQ(full_threads, 2U);
  EXPECT_EQ(over2x_threads, 4U);
}

}  // namespace
