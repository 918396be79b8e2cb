/*
 * Runs queued jobs on a set of threads that grows and shrinks, with one mutex guarding the queue,
 * the worker list and the counters. Submit queues a job, then starts a thread or wakes an idle
 * one; Run takes jobs until it times out or the pool stops. A thread cannot join itself, so it
 * marks its entry finished and a later Submit or StopAndJoin joins it.
 */
#include "shared/http/worker_pool.h"

namespace velka::http {

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads, std::chrono::steady_clock::duration idle_timeout)
    : min_threads_(min_threads), max_threads_(max_threads < 1 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() { StopAndJoin(); }

void WorkerPool::ReapLocked(std::list<std::thread>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      out.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool WorkerPool::Submit(std::function<void()> job) {
  std::list<std::thread> done;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    ReapLocked(done);
    // Idle workers are weighed against the whole queue: with one idle and one job still untaken, a
    // second job gives 1 < 2 and starts a thread.
    if (idle_ < jobs_.size() && live_ < max_threads_) {
      workers_.emplace_back();
      auto self = std::prev(workers_.end());
      ++live_;
      self->thread = std::thread([this, self] { Run(self); });
    } else {
      wake = true;
    }
  }
  // Woken after the lock is let go, an idle worker takes the job at once instead of waking
  // only to wait for the lock again.
  if (wake) cv_.notify_one();
  for (auto& t : done) t.join();
  return true;
}

void WorkerPool::Run(std::list<Worker>::iterator self) {
  std::unique_lock lk(mu_);
  while (true) {
    ++idle_;
    bool timed_out = !cv_.wait_for(lk, idle_timeout_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    // The queue is checked before stopping_, so jobs already queued still run.
    if (jobs_.empty()) {
      if (stopping_ || (timed_out && live_ > min_threads_)) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    // Destroys the job's captures while unlocked, since their destructors may call Submit.
    job = nullptr;
    lk.lock();
  }
  --live_;
  self->finished = true;
  cv_.notify_all();
}

// Must not be called from a job, whose own worker keeps live_ above zero.
void WorkerPool::StopAndJoin() {
  std::list<std::thread> all;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return live_ == 0; });
    for (auto& w : workers_) all.push_back(std::move(w.thread));
    workers_.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::ThreadCount() const {
  std::lock_guard lk(mu_);
  return live_;
}

}  // namespace velka::http
