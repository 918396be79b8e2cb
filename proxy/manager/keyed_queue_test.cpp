/*
 * Tests the queue's order, its bound on threads and its stopping, with tasks that block on a
 * shared gate so that the moments of interest hold still. Each test waits until the expected
 * number of tasks stand at the gate before it goes on. The twenty-second limits keep a broken
 * queue from hanging those waits for ever.
 */
#include "proxy/manager/keyed_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velka::manager {
namespace {

// A gate tasks wait at until the test opens it, counting how many wait at once.
class Gate {
 public:
  void Pass() {
    std::unique_lock lk(mu_);
    ++waiting_;
    most_ = std::max(most_, waiting_);
    // Wakes WaitWaiting, which waits on the same condition variable.
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return open_; });
    --waiting_;
  }
  bool WaitWaiting(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Most() {
    std::lock_guard lk(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  int most_ = 0;
  bool open_ = false;
};

TEST(KeyedQueueTest, OneKeyInOrderKeysAtOnceUpToTheBound) {
  KeyedQueue queue(2);
  Gate gate;
  std::mutex mu;
  std::vector<std::string> done;
  auto task = [&](std::string name) {
    return [&, name] {
      gate.Pass();
      std::lock_guard lk(mu);
      done.push_back(name);
    };
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(queue.Post("a", task("a" + std::to_string(i))));
    ASSERT_TRUE(queue.Post("b", task("b" + std::to_string(i))));
    ASSERT_TRUE(queue.Post("c", task("c" + std::to_string(i))));
  }
  // Two keys run together; the third waits for a free thread.
  ASSERT_TRUE(gate.WaitWaiting(2));
  gate.Open();
  queue.WaitIdle();
  // WaitWaiting has shown that two tasks ran together; a peak of three would mean more than two
  // threads at work.
  EXPECT_EQ(gate.Most(), 2);
  ASSERT_EQ(done.size(), 9u);
  for (const std::string key : {"a", "b", "c"}) {
    std::vector<std::string> of_key;
    for (const auto& name : done) {
      if (name.starts_with(key)) of_key.push_back(name);
    }
    EXPECT_EQ(of_key, (std::vector<std::string>{key + "0", key + "1", key + "2"}));
  }
}

TEST(KeyedQueueTest, StopDropsWhatHasNotStartedAndWaitsForWhatRuns) {
  KeyedQueue queue(1);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(queue.Post("a", [&] {
    gate.Pass();
    ++ran;
  }));
  // The only worker is held at the gate by the first task, so these two cannot start; Stop must
  // drop them and ran stays at 1.
  ASSERT_TRUE(queue.Post("a", [&] { ++ran; }));
  ASSERT_TRUE(queue.Post("b", [&] { ++ran; }));
  ASSERT_TRUE(gate.WaitWaiting(1));
  // The gate opens once the queue refuses work, that is once Stop has begun.
  std::jthread opener([&] {
    while (queue.Post("probe", [] {})) std::this_thread::yield();
    gate.Open();
  });
  queue.Stop();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(queue.Post("a", [&] { ++ran; }));
  // Returns at once, because a stopped queue counts as idle.
  queue.WaitIdle();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace velka::manager
