#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "shared/base/context.h"

namespace velka {

// A bounded FIFO that can be closed. After Close, pushes fail and pops drain what is left,
// then report the end (nullopt).
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Adds the item unless the queue is full or closed.
  bool TryPush(T item) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    TellPushed();
    return true;
  }

  // Waits for room; false when the queue is closed or the context ends first.
  bool Push(T item, const Context& ctx) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lk(mu_);
    while (!closed_ && items_.size() >= capacity_) {
      if (ctx.Done()) return false;
      WaitBounded(not_full_, lk, ctx);
    }
    if (closed_ || ctx.Done()) return false;
    items_.push_back(std::move(item));
    lk.unlock();
    not_empty_.notify_one();
    TellPushed();
    return true;
  }

  // Waits for room; false when the queue is closed or a stop is requested first.
  bool Push(T item, std::stop_token st) {
    std::stop_callback cb(st, [this] { Wake(); });
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || st.stop_requested() || items_.size() < capacity_; });
    if (closed_ || st.stop_requested()) return false;
    items_.push_back(std::move(item));
    lk.unlock();
    not_empty_.notify_one();
    TellPushed();
    return true;
  }

  // Takes the next item, waiting for one; nullopt once closed and drained or when the context ends.
  std::optional<T> Pop(const Context& ctx) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lk(mu_);
    while (items_.empty() && !closed_) {
      if (ctx.Done()) return std::nullopt;
      WaitBounded(not_empty_, lk, ctx);
    }
    return TakeLocked(lk);
  }

  // Takes the next item, waiting for one; nullopt once closed and drained or on a stop request.
  std::optional<T> Pop(std::stop_token st) {
    std::stop_callback cb(st, [this] { Wake(); });
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return !items_.empty() || closed_ || st.stop_requested(); });
    if (items_.empty() || (st.stop_requested() && !closed_)) return std::nullopt;
    return TakeLocked(lk);
  }

  // Waits until an item arrives, the queue closes or `timeout` passes.
  std::optional<T> PopFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lk(mu_);
    not_empty_.wait_for(lk, timeout, [&] { return !items_.empty() || closed_; });
    return TakeLocked(lk);
  }

  std::optional<T> TryPop() {
    std::unique_lock lk(mu_);
    return TakeLocked(lk);
  }

  void Close() {
    std::shared_ptr<const std::function<void()>> on_room;
    std::shared_ptr<const std::function<void()>> on_push;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      on_room = on_room_;
      on_push = on_push_;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    if (on_room) (*on_room)();
    if (on_push) (*on_push)();
  }

  // Calls `fn` after each take and when the queue closes, outside the lock: for a producer that
  // must not wait for room. Replaces an earlier one; an empty `fn` removes it.
  void OnRoom(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    on_room_ = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  }

  // Calls `fn` after each push and when the queue closes, outside the lock: for a consumer that
  // takes items as they come instead of waiting for them. Replaces an earlier one; an empty
  // `fn` removes it.
  void OnPush(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    on_push_ = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  void TellPushed() {
    std::shared_ptr<const std::function<void()>> on_push;
    {
      std::lock_guard lk(mu_);
      on_push = on_push_;
    }
    if (on_push) (*on_push)();
  }

  void Wake() {
    // Taking the lock orders the wake-up after a waiter's check of the predicate.
    { std::lock_guard lk(mu_); }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  void WaitBounded(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, const Context& ctx) {
    if (auto dl = ctx.Deadline()) {
      cv.wait_until(lk, *dl);
    } else {
      cv.wait(lk);
    }
  }

  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    auto on_room = on_room_;
    lk.unlock();
    not_full_.notify_one();
    if (on_room) (*on_room)();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> on_room_;
  std::shared_ptr<const std::function<void()>> on_push_;
};

}  // namespace velka
