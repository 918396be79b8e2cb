#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace velka::http {

// Runs jobs on threads of its own that may block for long (streams, slow upstream calls):
// a thread is added whenever a job finds none idle, up to a ceiling; threads idle for a while
// beyond the minimum end. The destructor lets queued jobs run, then joins every thread.
class WorkerPool {
 public:
  WorkerPool(size_t min_threads, size_t max_threads,
             std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Queues a job; false once the pool is stopping.
  bool Submit(std::function<void()> job);
  // Waits for every job to finish and every thread to end.
  void StopAndJoin();

  size_t ThreadCount() const;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  void Run(std::list<Worker>::iterator self);
  void ReapLocked(std::list<std::thread>& out);

  const size_t min_threads_;
  const size_t max_threads_;
  const std::chrono::steady_clock::duration idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  size_t idle_ = 0;
  size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace velka::http
