#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velka::app {

// Sets how the C library's heap serves the process; called once at start, before any other
// thread runs.
void TuneHeap();

// While it lives, a thread that gives memory the heap holds free back to the system once a
// burst of work has freed much of it. Stops (and joins) with its destruction.
class HeapReleaser {
 public:
  HeapReleaser();
  ~HeapReleaser();
  HeapReleaser(const HeapReleaser&) = delete;
  HeapReleaser& operator=(const HeapReleaser&) = delete;

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velka::app
