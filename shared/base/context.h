#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "shared/base/error.h"

namespace velka {

// The error of a cancelled context ("context canceled").
const Error& ErrCanceled();
// The error of a context past its deadline ("context deadline exceeded").
const Error& ErrDeadlineExceeded();

// Carries cancellation, a deadline and request-scoped values across calls and threads.
// A Context is a cheap handle; copies refer to the same context. Deadlines are checked when
// asked (Done, Err, waits), so no timer thread exists per context.
class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The root context: never cancelled, no deadline, no values.
  static Context Background();
  // A child that is cancelled when `cancel` is called or the parent is cancelled.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child with a deadline (the earlier of this and the parent's).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  // A child carrying `value` under `key` (compared by address).
  static Context WithValue(const Context& parent, const void* key, std::any value);

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once Done; nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // The nearest value under `key`, or nullptr.
  const std::any* Value(const void* key) const;

  // Sleeps until the duration passes (true) or the context is done (false).
  bool SleepFor(Clock::duration d) const;
  // Blocks until the context is done or `until` passes; true when done.
  bool WaitDone(std::optional<Clock::time_point> until = std::nullopt) const;

  // Calls `fn` once when the context is cancelled (at once when it already is). Deadlines do
  // not trigger callbacks; waiters bound their own waits by Deadline().
  // The returned handle unregisters on destruction: a callback that has not started never runs;
  // one running on another thread is waited for, so the callback cannot outlive what it
  // touches; from inside the callback itself the destruction does not wait.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velka
