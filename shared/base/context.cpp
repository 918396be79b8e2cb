#include "shared/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace velka {

const Error& ErrCanceled() {
  static const Error err("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err("context deadline exceeded");
  return err;
}

namespace {
// One callback of a context, shared by its registration and, while it runs, by Cancel: a
// registration removed from inside its own callback does not destroy the running function.
struct CancelCallback {
  std::function<void()> fn;
  bool listed = true;  // still waiting in the owner's list (guarded by the owner's mutex)
};
}  // namespace

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::any value;
  bool cancellable = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;
  std::list<std::shared_ptr<CancelCallback>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  // The callback being run by Cancel, and on which thread; a registration removed meanwhile
  // from another thread waits on `callback_done` until it has returned.
  const CancelCallback* running = nullptr;
  std::thread::id running_thread;
  std::condition_variable callback_done;

  // Registration in the parent's cancellation, held by a cancellable child.
  Registration parent_reg;

  // The nearest ancestor-or-self that can be cancelled.
  const State* CancelOwner() const {
    const State* s = this;
    while (s && !s->cancellable) s = s->parent.get();
    return s;
  }

  // Runs the callbacks one at a time, outside the lock, each taken off the list just before it
  // runs: one removed before its turn never runs.
  void Cancel() {
    std::unique_lock lk(mu);
    if (cancelled) return;
    cancelled = true;
    cv.notify_all();
    while (!callbacks.empty()) {
      std::shared_ptr<CancelCallback> cb = std::move(callbacks.front());
      callbacks.pop_front();
      cb->listed = false;
      running = cb.get();
      running_thread = std::this_thread::get_id();
      lk.unlock();
      cb->fn();
      cb->fn = nullptr;  // what it captured goes now, not with the registration
      lk.lock();
      running = nullptr;
      callback_done.notify_all();
    }
  }

  // Takes a callback out of the list, or waits until it has returned when another thread runs
  // it right now. From inside the callback itself it returns at once.
  void Remove(const std::list<std::shared_ptr<CancelCallback>>::iterator& it, const CancelCallback* cb) {
    std::unique_lock lk(mu);
    if (cb->listed) {
      callbacks.erase(it);
      return;
    }
    if (running != cb || running_thread == std::this_thread::get_id()) return;
    callback_done.wait(lk, [&] { return running != cb; });
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<State> owner;
  std::list<std::shared_ptr<CancelCallback>>::iterator it;
  std::shared_ptr<CancelCallback> callback;
};

Context::Registration::Registration(Registration&&) noexcept = default;

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration dying(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!impl_) return;
  // A state that is gone runs no callback any more: Cancel keeps its state alive while it runs.
  if (auto owner = impl_->owner.lock()) owner->Remove(impl_->it, impl_->callback.get());
}

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

namespace {
std::pair<Context, Context::CancelFunc> MakeCancellable(
    const std::shared_ptr<Context::State>& parent, std::optional<Context::Clock::time_point> deadline,
    Context (*wrap)(std::shared_ptr<Context::State>)) {
  auto st = std::make_shared<Context::State>();
  st->parent = parent;
  st->cancellable = true;
  st->deadline = parent->deadline;
  if (deadline && (!st->deadline || *deadline < *st->deadline)) st->deadline = deadline;
  Context child = wrap(st);
  std::weak_ptr<Context::State> weak = st;
  Context parent_ctx = wrap(parent);
  st->parent_reg = parent_ctx.OnCancel([weak] {
    if (auto s = weak.lock()) s->Cancel();
  });
  return {child, [weak] {
            if (auto s = weak.lock()) s->Cancel();
          }};
}
}  // namespace

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  return MakeCancellable(parent.state_, std::nullopt, [](std::shared_ptr<State> s) { return Context(std::move(s)); });
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return MakeCancellable(parent.state_, deadline, [](std::shared_ptr<State> s) { return Context(std::move(s)); });
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, const void* key, std::any value) {
  auto st = std::make_shared<State>();
  st->parent = parent.state_;
  st->deadline = parent.state_->deadline;
  st->key = key;
  st->value = std::move(value);
  return Context(st);
}

std::optional<Error> Context::Err() const {
  if (const State* owner = state_->CancelOwner()) {
    std::lock_guard lk(owner->mu);
    if (owner->cancelled) return ErrCanceled();
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded();
  return std::nullopt;
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

const std::any* Context::Value(const void* key) const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->key == key && key != nullptr) return &s->value;
  }
  return nullptr;
}

bool Context::WaitDone(std::optional<Clock::time_point> until) const {
  auto limit = state_->deadline;
  if (until && (!limit || *until < *limit)) limit = until;
  const State* owner = state_->CancelOwner();
  if (!owner) {
    // Nothing can cancel this context: only the deadline or `until` ends the wait.
    if (!limit) {
      // Never done: block forever is never what a caller wants; treat as not done.
      return false;
    }
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait_until(lk, *limit, [] { return false; });
    return Done();
  }
  std::unique_lock lk(owner->mu);
  if (limit) {
    owner->cv.wait_until(lk, *limit, [&] { return owner->cancelled; });
  } else {
    owner->cv.wait(lk, [&] { return owner->cancelled; });
  }
  lk.unlock();
  return Done();
}

bool Context::SleepFor(Clock::duration d) const { return !WaitDone(Clock::now() + d); }

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  const State* owner_c = state_->CancelOwner();
  if (!owner_c) return reg;
  auto owner = const_cast<State*>(owner_c)->shared_from_this();
  {
    std::unique_lock lk(owner->mu);
    if (!owner->cancelled) {
      auto cb = std::make_shared<CancelCallback>();
      cb->fn = std::move(fn);
      owner->callbacks.push_back(cb);
      reg.impl_ = std::make_unique<Registration::Impl>(
          Registration::Impl{owner, std::prev(owner->callbacks.end()), std::move(cb)});
      return reg;
    }
  }
  fn();
  return reg;
}

}  // namespace velka
