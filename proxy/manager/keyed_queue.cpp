/*
 * Runs posted tasks on a fixed pool of threads so that two tasks of one key never overlap. Post
 * files a task under its key in queued_, and ready_ holds the keys a free worker may take. A
 * worker runs one task of a key, then puts the key at the back of ready_ if more wait, so busy
 * keys take turns with the others. One mutex guards this state and is released while a task runs.
 */
#include "proxy/manager/keyed_queue.h"

#include <algorithm>
#include <utility>

namespace velka::manager {

KeyedQueue::KeyedQueue(size_t workers) : workers_(std::max<size_t>(workers, 1)) {
  threads_.reserve(workers_);
  for (size_t i = 0; i < workers_; ++i) threads_.emplace_back([this](std::stop_token stop) { work(stop); });
}

KeyedQueue::~KeyedQueue() { Stop(); }

bool KeyedQueue::Post(const std::string& key, std::function<void()> task) {
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  auto& tasks = queued_[key];
  tasks.push_back(std::move(task));
  // A key already waiting or running gets to the new task by itself.
  if (tasks.size() == 1 && !running_.contains(key)) ready_.push_back(key);
  wake_.notify_one();
  return true;
}

void KeyedQueue::work(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (true) {
    const bool has_work = wake_.wait(lk, stop, [&] { return !ready_.empty(); });
    if (!has_work || stopped_) return;
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    auto it = queued_.find(key);
    if (it == queued_.end() || it->second.empty()) continue;
    std::function<void()> task = std::move(it->second.front());
    it->second.pop_front();
    running_[key] = true;
    lk.unlock();
    task();
    // Destroys the task's captures before the lock is retaken, since a destructor could itself
    // call Post.
    task = nullptr;
    lk.lock();
    running_.erase(key);
    // Looked up again because Stop may have cleared queued_ while the task ran.
    it = queued_.find(key);
    if (it != queued_.end() && it->second.empty()) {
      queued_.erase(it);
    } else if (it != queued_.end() && !stopped_) {
      ready_.push_back(key);
      wake_.notify_one();
    }
    if (queued_.empty() && running_.empty()) idle_.notify_all();
  }
}

void KeyedQueue::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    queued_.clear();
    ready_.clear();
    threads.swap(threads_);
  }
  // The threads are joined outside the lock, because a worker finishing its task needs mu_ to
  // leave.
  wake_.notify_all();
  for (auto& t : threads) t.request_stop();
  threads.clear();
  std::lock_guard lk(mu_);
  idle_.notify_all();
}

void KeyedQueue::WaitIdle() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return stopped_ || (queued_.empty() && running_.empty()); });
}

}  // namespace velka::manager
