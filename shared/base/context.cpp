#include "shared/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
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

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::any value;
  bool cancellable = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;
  std::list<std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;

  // Registration in the parent's cancellation, held by a cancellable child.
  Registration parent_reg;

  // The nearest ancestor-or-self that can be cancelled.
  const State* CancelOwner() const {
    const State* s = this;
    while (s && !s->cancellable) s = s->parent.get();
    return s;
  }

  void Cancel() {
    std::list<std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& cb : cbs) cb();
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<State> owner;
  std::list<std::function<void()>>::iterator it;
};

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration dying(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!impl_) return;
  if (auto owner = impl_->owner.lock()) {
    std::lock_guard lk(owner->mu);
    if (!owner->cancelled) owner->callbacks.erase(impl_->it);
  }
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
      owner->callbacks.push_back(std::move(fn));
      reg.impl_ = std::make_unique<Registration::Impl>(Registration::Impl{owner, std::prev(owner->callbacks.end())});
      return reg;
    }
  }
  fn();
  return reg;
}

}  // namespace velka
