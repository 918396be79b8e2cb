#pragma once

#include <memory>
#include <shared_mutex>

namespace velka::kclient {

// Whether an agent's channel is usable right now. Safe from any thread.
class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;
  virtual bool IsActive() const = 0;
  virtual void SetActive(bool active) = 0;
};

// The connection flag: a bool under a reader/writer lock, inactive when made.
class Manager final : public ConnectionManager {
 public:
  bool IsActive() const override {
    std::shared_lock lk(mu_);
    return active_;
  }
  void SetActive(bool active) override {
    std::unique_lock lk(mu_);
    active_ = active;
  }

 private:
  mutable std::shared_mutex mu_;
  bool active_ = false;
};

// A new, inactive connection flag.
inline std::shared_ptr<ConnectionManager> NewManager() { return std::make_shared<Manager>(); }

}  // namespace velka::kclient
