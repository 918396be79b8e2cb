#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace velka::exec {

class Strand;
class Timer;

// A fixed pool of threads that runs every short piece of agent-side work: stream callbacks,
// message dispatch and timers. Work posted here must not block; its threads are the only ones
// that run it, whatever the number of agents. The owner stops it last, after everything that
// posts to it.
class Executor {
 public:
  // `threads` 0: one per core.
  explicit Executor(size_t threads = 0);
  // Stops and joins the threads.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs `fn` on one of the pool's threads.
  void Post(std::function<void()> fn);
  // A new serial lane: what is posted to it runs one piece at a time, in order.
  std::shared_ptr<Strand> MakeStrand();
  // Ends the pool: work not yet started is dropped, running work finishes, the threads are
  // joined. Any number of calls; a call from a pool thread only asks the pool to end.
  void Stop();
  size_t Threads() const;

 private:
  friend class Strand;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A serial lane on an executor; posts from any thread.
class Strand : public std::enable_shared_from_this<Strand> {
 public:
  ~Strand();
  void Post(std::function<void()> fn);
  // Runs `fn` on this strand once `delay` has passed, unless the timer was cancelled first or
  // its handle dropped.
  std::shared_ptr<Timer> After(std::chrono::steady_clock::duration delay, std::function<void()> fn);

 private:
  friend class Executor;
  struct Impl;
  explicit Strand(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A pending run of a strand's timer.
class Timer {
 public:
  virtual ~Timer() = default;
  // After it returns the function does not start (one already running on the strand finishes).
  virtual void Cancel() = 0;
};

}  // namespace velka::exec
