/*
 * Exercises the pool with real threads: where work runs, the order on a strand, timer cancellation
 * and stopping from inside. Promises mark the moment the awaited work has run, so the tests wait
 * on events instead of sleeping.
 */
#include "shared/executor/executor.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velka::exec {
namespace {

using namespace std::chrono_literals;

TEST(Executor, RunsOnAFixedSetOfThreadsAndJoinsThemAtStop) {
  Executor ex(3);
  EXPECT_EQ(ex.Threads(), 3u);
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> ran{0};
  std::promise<void> all;
  constexpr int kTasks = 300;
  for (int i = 0; i < kTasks; ++i) {
    ex.Post([&] {
      {
        std::lock_guard lk(mu);
        seen.insert(std::this_thread::get_id());
      }
      // fetch_add returns the value before the addition, so just the task that gets 299 sets the
      // promise; a second set_value would throw.
      if (ran.fetch_add(1) + 1 == kTasks) all.set_value();
    });
  }
  all.get_future().wait();
  ex.Stop();
  // An upper bound, as a quick thread may take the work of the others.
  EXPECT_LE(seen.size(), 3u);
  EXPECT_FALSE(seen.contains(std::this_thread::get_id()));
  // After Stop nothing runs any more.
  std::atomic<bool> late{false};
  ex.Post([&] { late = true; });
  ex.Stop();
  EXPECT_FALSE(late.load());
}

TEST(Executor, AStrandRunsItsWorkOneAtATimeInOrder) {
  Executor ex(4);
  auto strand = ex.MakeStrand();
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  constexpr int kTasks = 500;
  for (int i = 0; i < kTasks; ++i) {
    strand->Post([&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      // Unlocked on purpose: the strand alone keeps these push_back calls apart.
      order.push_back(i);
      inside.fetch_sub(1);
      if (i == kTasks - 1) done.set_value();
    });
  }
  done.get_future().wait();
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(order[i], i);
}

TEST(Executor, TimersRunOnTheirStrandUnlessCancelled) {
  Executor ex(2);
  auto strand = ex.MakeStrand();
  std::promise<void> fired;
  std::atomic<bool> cancelled_ran{false};
  // The handle is kept in a local, because dropping it would also prevent the run and hide whether
  // Cancel works.
  auto cancelled = strand->After(50ms, [&] { cancelled_ran = true; });
  cancelled->Cancel();
  // Posted after the cancelled timer and due later, so it shows whether the first one ran.
  auto timer = strand->After(100ms, [&] { fired.set_value(); });
  fired.get_future().wait();
  EXPECT_FALSE(cancelled_ran.load());
}

TEST(Executor, StopFromAPoolThreadEndsThePoolWithoutJoiningItself) {
  auto ex = std::make_unique<Executor>(2);
  std::promise<void> asked;
  ex->Post([&] {
    // Returns without joining, since a thread can't join itself; the join is left to the reset
    // below.
    ex->Stop();
    asked.set_value();
  });
  asked.get_future().wait();
  ex.reset();  // joins from here
}

}  // namespace
}  // namespace velka::exec
