#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velka::manager {

// Runs tasks on a fixed set of `workers` threads of its own, started with the queue and joined
// by Stop, so the process's thread count does not follow the work: the tasks of one key one at
// a time, in the order they were posted; tasks of different keys at once, at most `workers`
// together. Every operation may be called from any thread, and a task may post more.
class KeyedQueue {
 public:
  explicit KeyedQueue(size_t workers);
  ~KeyedQueue();
  KeyedQueue(const KeyedQueue&) = delete;
  KeyedQueue& operator=(const KeyedQueue&) = delete;

  // Queues the task behind the key's earlier ones; false once stopped (the task is dropped).
  bool Post(const std::string& key, std::function<void()> task);
  // Drops the tasks not yet started, waits for those running and joins the threads.
  void Stop();
  // Waits until no task is queued or running.
  void WaitIdle();

 private:
  void work(std::stop_token stop);

  const size_t workers_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::map<std::string, std::deque<std::function<void()>>> queued_;
  // Keys with queued tasks and none running, in the order they became ready.
  std::deque<std::string> ready_;
  // Keys with a running task.
  std::map<std::string, bool> running_;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace velka::manager
