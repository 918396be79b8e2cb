#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velka::kclient {

// Whether an agent's channel is usable right now. Safe from any thread.
class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;
  virtual bool IsActive() const = 0;
  virtual void SetActive(bool active) = 0;

  // Calls `fn` once, when the flag is next raised (at once, on this thread, when it stands
  // raised now); for waiters that must not poll. The id cancels the call (CancelWhenActive);
  // 0 means the call has run already.
  virtual uint64_t WhenActive(std::function<void()> fn) = 0;
  // After it returns the call does not start; one running on another thread may still finish.
  virtual void CancelWhenActive(uint64_t id) = 0;
};

// The connection flag: a bool under a lock, inactive when made.
class Manager final : public ConnectionManager {
 public:
  bool IsActive() const override {
    std::lock_guard lk(mu_);
    return active_;
  }
  void SetActive(bool active) override {
    std::map<uint64_t, std::function<void()>> waiting;
    {
      std::lock_guard lk(mu_);
      active_ = active;
      if (active) waiting.swap(waiting_);
    }
    // Outside the lock: a waiter may look at the flag again or wait anew.
    for (auto& [id, fn] : waiting) fn();
  }
  uint64_t WhenActive(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      if (!active_) {
        uint64_t id = ++next_id_;
        waiting_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }
  void CancelWhenActive(uint64_t id) override {
    std::lock_guard lk(mu_);
    waiting_.erase(id);
  }

 private:
  mutable std::mutex mu_;
  bool active_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> waiting_;
};

// A new, inactive connection flag.
inline std::shared_ptr<ConnectionManager> NewManager() { return std::make_shared<Manager>(); }

}  // namespace velka::kclient
