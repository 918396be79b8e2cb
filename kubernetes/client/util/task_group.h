#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace velka::kclient {

// Background tasks owned by one object: each runs on a thread of its own, finished threads
// are joined as new ones start, and Stop (or destruction) asks every task to stop and joins
// it, so no task outlives its owner.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Stop(); }

  // Starts `fn` with a stop token of its own; false (nothing started) once the group stopped.
  bool Spawn(std::function<void(std::stop_token)> fn) {
    std::list<Task> finished;
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread touches only what it captured, so it may outlive the group once detached.
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), done](std::stop_token st) {
                            fn(st);
                            done->store(true);
                          }),
                          done});
    Join(finished);
    return true;
  }

  // Asks every task to stop and waits for them; later Spawns start nothing.
  void Stop() {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.request_stop();
    Join(all);
  }

  // Number of tasks not yet joined (finished or not).
  size_t Size() const {
    std::lock_guard lk(mu_);
    return tasks_.size();
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  static void Join(std::list<Task>& tasks) {
    for (auto& t : tasks) {
      if (!t.thread.joinable()) continue;
      // A task whose own thread ends the owner cannot wait for itself.
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else {
        t.thread.join();
      }
    }
    tasks.clear();
  }

  mutable std::mutex mu_;
  std::list<Task> tasks_;
  bool stopped_ = false;
};

}  // namespace velka::kclient
