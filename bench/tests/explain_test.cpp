// The split of a delivery's lateness read from the kernel's events: on a
// trace recorded on a real machine (tick_bench --explain --explain-record),
// and on small scripted traces that show each rule.
#include "explain.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cyclictest_wakes.h"
#include "explain_fixture.h"
#include "explain_report.h"

namespace {

TraceFixture recorded() {
  std::ifstream in(std::string(TICK_BENCH_FIXTURES) + "/explain_trace.tsv");
  return read_fixture(in);
}

struct Expected {
  const char* route;
  std::size_t at;  // the delivery's place in its route's list
  std::int64_t timer, wake_to_run, ours;
};

// Read off the fixture's lines by hand: the expiry handler's time less the
// due time; from there to the record, the thread's time off and on the
// CPU. The callback's sixth waited 40.6 us for its CPU.
constexpr Expected kRecorded[] = {
    {"floor", 0, 16053, 8296, 1893},       {"floor", 9, 21069, 12894, 3226},
    {"floor-deep", 3, 19354, 14708, 3837}, {"callback", 0, 12409, 8295, 3487},
    {"callback", 5, 3391, 40616, 6381},    {"callback", 11, 3712, 6823, 7013},
    {"event", 0, 8400, 5671, 1884},        {"event", 7, 7471, 6553, 9387},
};

TEST(ExplainDecoder, RecordedTraceSplitsAsReadByHand) {
  const TraceFixture f = recorded();
  ASSERT_EQ(f.deliveries.size(), 4u);
  for (const Expected& e : kRecorded) {
    SCOPED_TRACE(std::string(e.route) + " #" + std::to_string(e.at));
    const auto& list = f.deliveries.at(e.route);
    const TurnSplits t = split_deliveries(f.events, list, {}, 0, -1);
    ASSERT_EQ(t.unexplained, 0u);
    ASSERT_EQ(t.clamped, 0u);
    ASSERT_EQ(t.splits.size(), list.size());
    const Split& s = t.splits[e.at];
    EXPECT_EQ(s.timer, e.timer);
    EXPECT_EQ(s.wake_to_run, e.wake_to_run);
    EXPECT_EQ(s.ours, e.ours);
  }
}

TEST(ExplainDecoder, RecordedStagesAddUpToEachLateness) {
  const TraceFixture f = recorded();
  for (const auto& [route, list] : f.deliveries) {
    const TurnSplits t = split_deliveries(f.events, list, {}, 0, -1);
    ASSERT_EQ(t.splits.size(), list.size()) << route;
    for (std::size_t k = 0; k < list.size(); ++k) {
      EXPECT_EQ(t.splits[k].lateness(), list[k].record_ns - list[k].due_ns);
      EXPECT_GE(t.splits[k].timer, 0);
      EXPECT_GE(t.splits[k].wake_to_run, 0);
      EXPECT_GE(t.splits[k].ours, 0);
    }
  }
}

// Scripted traces: thread 100 of ours waits on CPU 2 for an expiry due at
// 1000 ns and records the tick at `record`.
constexpr int kTid = 100;

TraceEvent ev(std::int64_t ns, int cpu, TraceKind kind, int pid = 0,
              const char* comm = "", int prio = 120) {
  TraceEvent e;
  e.ns = ns;
  e.cpu = cpu;
  e.kind = kind;
  e.pid = pid;
  e.comm = comm;
  e.prio = prio;
  return e;
}

TraceEvent sw(std::int64_t ns, int cpu, int prev, int next,
              const char* next_comm, int next_prio = 120, long state = 1) {
  TraceEvent e = ev(ns, cpu, TraceKind::kSwitch, next, next_comm, next_prio);
  e.prev_pid = prev;
  e.prev_state = state;
  return e;
}

TEST(ExplainDecoder, CulpritAboveTheThreadIsNamedAndTheMachines) {
  // The expiry at 4000 wakes the thread while a FIFO 99 spinner (kernel
  // priority 0) holds CPU 2 until 30000.
  const std::vector<TraceEvent> events = {
      sw(0, 2, kTid, 0, "swapper/2"),
      sw(500, 2, 0, 777, "spin", 0),
      ev(4000, 2, TraceKind::kExpiry),
      ev(4200, 2, TraceKind::kWakeup, kTid, "tick_bench"),
      ev(10000, 2, TraceKind::kIrqEntry, 11, "virtio0"),
      ev(12000, 2, TraceKind::kIrqExit, 11),
      sw(30000, 2, 777, kTid, "tick_bench", 89, 0),
  };
  const std::vector<Delivery> d = {{1000, 31000, kTid}};
  const TurnSplits t = split_deliveries(events, d, {kTid}, 1, -1);
  ASSERT_EQ(t.splits.size(), 1u);
  EXPECT_EQ(t.splits[0].timer, 3000);
  EXPECT_EQ(t.splits[0].wake_to_run, 26000);
  EXPECT_EQ(t.splits[0].ours, 1000);
  ASSERT_EQ(t.late.size(), 1u);
  const LateTick& late = t.late[0];
  EXPECT_EQ(late.stage, "wake to run");
  EXPECT_FALSE(late.ours);
  EXPECT_EQ(late.cpu, 2);
  ASSERT_EQ(late.holders.size(), 1u);
  EXPECT_EQ(late.holders[0].comm, "spin");
  EXPECT_EQ(late.holders[0].pid, 777);
  EXPECT_EQ(late.holders[0].prio, 0);
  EXPECT_EQ(late.holders[0].ns, 26000);
  ASSERT_EQ(late.irqs.size(), 1u);
  EXPECT_EQ(late.irqs[0].name, "virtio0");
  EXPECT_EQ(late.irqs[0].ns, 2000);
}

TEST(ExplainDecoder, TimeInOurCodeIsOursAndPreemptionIsNot) {
  struct Case {
    const char* what;
    std::vector<TraceEvent> events;
    Split split;
    const char* stage;
    bool ours;
  };
  const Case cases[] = {
      {"a slow route: 21 us on the CPU before the record",
       {sw(0, 2, kTid, 0, "swapper/2"), ev(1500, 2, TraceKind::kIdle, 1),
        ev(2000, 2, TraceKind::kExpiry),
        ev(2100, 2, TraceKind::kWakeup, kTid, "tick_bench"),
        sw(3000, 2, 0, kTid, "tick_bench")},
       {1000, 1000, 21000},
       "our code",
       true},
      {"preempted after the switch-in: the time off the CPU is the wait",
       {sw(0, 2, kTid, 0, "swapper/2"), ev(2000, 2, TraceKind::kExpiry),
        ev(2100, 2, TraceKind::kWakeup, kTid, "tick_bench"),
        sw(3000, 2, 0, kTid, "tick_bench"),
        sw(4000, 2, kTid, 555, "kworker/2:1", 120, 0),
        sw(20000, 2, 555, kTid, "tick_bench")},
       {1000, 17000, 5000},
       "wake to run",
       false},
      {"held up by a thread of ours: ours",
       {sw(0, 2, kTid, 0, "swapper/2"), sw(500, 2, 0, 101, "tick_bench"),
        ev(2000, 2, TraceKind::kExpiry),
        ev(2100, 2, TraceKind::kWakeup, kTid, "tick_bench"),
        sw(20000, 2, 101, kTid, "tick_bench")},
       {1000, 18000, 4000},
       "wake to run",
       true},
      {"running already when due (a late expiry delivered back to back)",
       {sw(0, 2, 0, kTid, "tick_bench")},
       {0, 0, 23000},
       "our code",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Delivery> d = {{1000, 24000, kTid}};
    const TurnSplits t = split_deliveries(c.events, d, {kTid, 101}, 1, -1);
    ASSERT_EQ(t.splits.size(), 1u);
    EXPECT_EQ(t.splits[0].timer, c.split.timer);
    EXPECT_EQ(t.splits[0].wake_to_run, c.split.wake_to_run);
    EXPECT_EQ(t.splits[0].ours, c.split.ours);
    ASSERT_EQ(t.late.size(), 1u);
    EXPECT_EQ(t.late[0].stage, c.stage);
    EXPECT_EQ(t.late[0].ours, c.ours);
  }
}

TEST(ExplainDecoder, DeliveryOutsideTheTraceIsCountedNotSplit) {
  // No switch of the thread at all, or one that leaves it off the CPU at
  // the record: events were lost, and nothing is made up.
  const std::vector<TraceEvent> off = {sw(0, 2, kTid, 0, "swapper/2")};
  for (const auto& events : {std::vector<TraceEvent>{}, off}) {
    const TurnSplits t =
        split_deliveries(events, {{1000, 5000, kTid}}, {kTid}, 1, -1);
    EXPECT_EQ(t.unexplained, 1u);
    EXPECT_TRUE(t.splits.empty());
    EXPECT_TRUE(t.late.empty());
  }
}

TraceEvent armed(std::int64_t ns, int tid, std::int64_t expires) {
  TraceEvent e = ev(ns, 2, TraceKind::kTimerStart, tid);
  e.expires_ns = expires;
  return e;
}

TEST(CyclictestWakes, EachWakeMeetsTheSleepItsThreadArmed) {
  // cyclictest's timer thread 300 arms three sleeps; its main thread 299
  // arms one of its own between them.
  const std::vector<TraceEvent> starts = {
      armed(100, 300, 1'000'000), armed(150, 299, 10'000'000),
      armed(1'000'900, 300, 2'000'000), armed(2'000'800, 300, 3'000'000)};
  struct Case {
    const char* what;
    std::vector<TraceEvent> events;
    CyclictestWakes wakes;
    std::vector<Delivery> expected;
  };
  const Case cases[] = {
      {"in order, the other thread's sleep passed over",
       starts,
       {300, {10'000, 20'000, 5'000}},
       {{1'000'000, 1'010'000, 300},
        {2'000'000, 2'020'000, 300},
        {3'000'000, 3'005'000, 300}}},
      {"a sleep lost from the trace: none matched against the wrong sleep",
       {starts[0], starts[1], starts[3]},
       {300, {10'000, 20'000, 5'000}},
       {}},
      {"more sleeps than wakes printed", starts, {300, {10'000, 20'000}}, {}},
      {"no thread named in its output", starts, {0, {10'000}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = cyclictest_deliveries(c.events, c.wakes);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].due_ns, c.expected[k].due_ns);
      EXPECT_EQ(got[k].record_ns, c.expected[k].record_ns);
      EXPECT_EQ(got[k].tid, c.expected[k].tid);
    }
  }
}

TEST(CyclictestWakes, MatchedWakeSplitsLikeARoutes) {
  // Due at 1000, its handler at 4000 on CPU 2, switched in at 6000, and
  // cyclictest read the clock 7000 after the due time.
  const std::vector<TraceEvent> events = {
      armed(0, 300, 1000),
      sw(10, 2, 300, 0, "swapper/2"),
      ev(4000, 2, TraceKind::kExpiry),
      ev(4100, 2, TraceKind::kWakeup, 300, "cyclictest"),
      sw(6000, 2, 0, 300, "cyclictest", 94),
  };
  const auto d = cyclictest_deliveries(events, {300, {7000}});
  const TurnSplits t = split_deliveries(events, d, {kTid}, 1, -1);
  ASSERT_EQ(t.splits.size(), 1u);
  EXPECT_EQ(t.splits[0].timer, 3000);
  EXPECT_EQ(t.splits[0].wake_to_run, 2000);
  EXPECT_EQ(t.splits[0].ours, 2000);
}

TEST(ExplainAddsUp, SplitLatenessIsHeldAgainstEveryDeliveryRecorded) {
  // Three deliveries 3 us late, each in another stage: the stage p50s sum
  // to 0, which is no fault; deliveries the trace missed are.
  struct Case {
    const char* what;
    std::vector<std::int64_t> recorded;
    bool within;
  };
  const Case cases[] = {
      {"every delivery split, stages skewed", {3000, 3000, 3000}, true},
      {"four later ones missing from the trace",
       {3000, 3000, 3000, 9000, 9000, 9000, 9000},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RouteExplain r;
    r.splits = {{3000, 0, 0}, {0, 3000, 0}, {0, 0, 3000}};
    r.recorded_lateness = c.recorded;
    EXPECT_EQ(p50s_add_up(r), c.within);
  }
}

TEST(ExplainTargets, OurCodeP99IsJudgedTurnByTurnAgainstTheFloors) {
  // Turn 2 caught a slow spell on the route alone and sets its pooled p99;
  // turn by turn, the route stands 0.5 us above the floor (each turn's
  // p99 of 100 deliveries is its 99th).
  const auto turn_of = [](std::int64_t ours_ns, std::int64_t slow_ns) {
    TurnSplits t;
    for (int k = 0; k < 100; ++k) t.splits.push_back({0, 0, ours_ns});
    for (int k = 0; k < 2; ++k)
      t.splits[static_cast<std::size_t>(k)].ours = slow_ns;
    return t;
  };
  RouteExplain floor, callback;
  floor.route = "floor";
  callback.route = "callback";
  floor.condition = callback.condition = "idle";
  floor.realtime = callback.realtime = true;
  for (long n = 0; n < 5; ++n) {
    floor.add(n, turn_of(1000, 3000));
    callback.add(n, turn_of(1200, n == 2 ? 30'000 : 3500));
  }
  ASSERT_EQ(paired_ours_p99_excess(callback, floor), 0.5);
  EXPECT_FALSE(paired_ours_p99_excess(callback, RouteExplain{}).has_value());
  ExplainRun run;
  run.routes = {floor, callback};
  const auto targets = explain_targets(run);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1].name, "callback_our_code_p99_vs_floor");
  EXPECT_DOUBLE_EQ(targets[1].measured, 0.5);
  EXPECT_TRUE(targets[1].met);
  EXPECT_NEAR(targets[0].measured, 0.2, 1e-9);  // the pooled p50s
}

TEST(ExplainDecoder, LateBoundIsTheCasesP999UnlessGiven) {
  RouteExplain r;
  TurnSplits turn;
  for (std::int64_t k = 1; k <= 2000; ++k) turn.splits.push_back({k, 0, 0});
  for (const std::int64_t ns : {1999, 2000, 1500}) {
    LateTick t;
    t.split = {ns, 0, 0};
    turn.late.push_back(t);
  }
  r.add(0, std::move(turn));
  EXPECT_EQ(r.bound_ns(-1), 1998);  // the 1998th of 2000
  ASSERT_EQ(r.beyond(-1).size(), 2u);
  EXPECT_EQ(r.beyond(-1)[0].split.timer, 2000);
  EXPECT_EQ(r.beyond(1.0).size(), 3u);  // --explain-above 1 us
}

}  // namespace
