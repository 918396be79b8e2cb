/*
 * Runs posted functions on a set of threads that all sit in one io_context, with strands for
 * serial work and timers on top. The state lives in a shared Impl held by the Executor and by each
 * strand and timer made from it, so the io_context outlasts whichever of them goes last. A timer
 * is armed, fired and cancelled through its strand, which spares it a lock. The threads are joined
 * by a Stop from outside the pool, which the destructor also calls.
 */
#include "shared/executor/executor.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

namespace velka::exec {

struct Executor::Impl {
  asio::io_context io;
  // Without outstanding work run() returns at once, so the guard keeps idle threads waiting for
  // the first post and between posts.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::mutex mu;
  std::vector<std::thread> threads;
  size_t size = 0;
  bool stopped = false;

  bool OnPoolThread() const {
    const auto me = std::this_thread::get_id();
    return std::any_of(threads.begin(), threads.end(), [&](const std::thread& t) { return t.get_id() == me; });
  }
};

Executor::Executor(size_t threads) : impl_(std::make_shared<Impl>()) {
  // hardware_concurrency may return 0 when the count is not known, hence the floor of one thread.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  impl_->size = threads;
  std::lock_guard lk(impl_->mu);
  for (size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
  }
}

Executor::~Executor() { Stop(); }

void Executor::Post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

size_t Executor::Threads() const { return impl_->size; }

void Executor::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    impl_->guard.reset();
    impl_->io.stop();
    // A call from a pool thread leaves `stopped` unset, so that a later call from outside still
    // takes the threads and joins them.
    if (impl_->stopped || impl_->OnPoolThread()) return;
    impl_->stopped = true;
    threads.swap(impl_->threads);
  }
  // Joined with `mu` released: work that is still running may call Stop itself, and would
  // otherwise wait for the lock while this thread waits for it.
  for (auto& t : threads) t.join();
}

struct Strand::Impl {
  // Keeps the io_context alive for the strand's timers.
  std::shared_ptr<Executor::Impl> owner;
  asio::strand<asio::io_context::executor_type> strand;
};

namespace {

class StrandTimer final : public Timer, public std::enable_shared_from_this<StrandTimer> {
 public:
  StrandTimer(std::shared_ptr<void> owner, const asio::strand<asio::io_context::executor_type>& strand,
              std::function<void()> fn)
      : owner_(std::move(owner)), strand_(strand), timer_(strand), fn_(std::move(fn)) {}

  void Start(std::chrono::steady_clock::duration delay) {
    // The timer object is touched only on its strand. Queued work refers to it weakly, so that
    // work dropped with a stopped executor keeps nothing alive.
    std::weak_ptr<StrandTimer> weak = weak_from_this();
    asio::post(strand_, [weak, delay] {
      auto self = weak.lock();
      if (!self) return;
      self->timer_.expires_after(delay);
      self->timer_.async_wait([weak](const asio::error_code& ec) {
        auto self = weak.lock();
        // `ec` is set when the wait was aborted. The flag covers a wait that had already expired,
        // whose queued handler timer_.cancel() can no longer take back.
        if (!self || ec || self->cancelled_.load()) return;
        // Moved to a local so that what the function captured is released after the run, not when
        // the handle is dropped.
        auto fn = std::move(self->fn_);
        self->fn_ = nullptr;
        if (fn) fn();
      });
    });
  }

  void Cancel() override {
    cancelled_.store(true);
    std::weak_ptr<StrandTimer> weak = weak_from_this();
    asio::post(strand_, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->timer_.cancel();
      self->fn_ = nullptr;
    });
  }

 private:
  // The io_context must outlive the timer, whoever holds it last.
  std::shared_ptr<void> owner_;
  asio::strand<asio::io_context::executor_type> strand_;
  // Declared after owner_ and so destroyed before it, while the io_context still exists.
  asio::steady_timer timer_;
  std::function<void()> fn_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::shared_ptr<Strand> Executor::MakeStrand() {
  auto impl = std::make_unique<Strand::Impl>(Strand::Impl{impl_, asio::make_strand(impl_->io)});
  return std::shared_ptr<Strand>(new Strand(std::move(impl)));
}

Strand::Strand(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Strand::~Strand() = default;

void Strand::Post(std::function<void()> fn) { asio::post(impl_->strand, std::move(fn)); }

std::shared_ptr<Timer> Strand::After(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  auto timer = std::make_shared<StrandTimer>(impl_->owner, impl_->strand, std::move(fn));
  timer->Start(delay);
  return timer;
}

}  // namespace velka::exec
