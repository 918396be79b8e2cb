#include "proxy/app/heap.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace velka::app {

namespace {

// Requests from this size on are mapped on their own and unmapped when freed.
constexpr int kMmapThreshold = 128 * 1024;
// How often the releaser looks, and how much more the heap must hold free than after its last
// release before it releases again.
constexpr auto kReleaseCheck = std::chrono::milliseconds(250);
constexpr size_t kReleaseGrowth = 1024 * 1024;

size_t HeapFreeBytes() { return mallinfo2().fordblks; }

}  // namespace

// A few bursts do most of the allocating here: a cache filled from an agent's list of its whole
// cluster, with the list's bytes, the objects made from it and their store writes. By default
// the threshold from which a request is mapped on its own rises to the largest block freed so
// far (the list's bytes), and every later large buffer then lands between the cached objects,
// where its freed space stays with the process. The arenas are left as they are: fewer of them
// make the server's threads wait for each other's allocations.
void TuneHeap() { mallopt(M_MMAP_THRESHOLD, kMmapThreshold); }

HeapReleaser::HeapReleaser() : thread_([this] { Run(); }) {}

HeapReleaser::~HeapReleaser() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// Freed memory in the middle of the heap stays with the process until malloc_trim hands its
// whole pages back. Once the heap holds much more free than after the last release (a list was
// applied, its transients are gone) the pages go back; a heap that holds little free, or no
// more than last time, costs one look per check.
void HeapReleaser::Run() {
  size_t floor = HeapFreeBytes();
  std::unique_lock lk(mu_);
  while (!cv_.wait_for(lk, kReleaseCheck, [this] { return stopping_; })) {
    lk.unlock();
    const size_t free = HeapFreeBytes();
    if (free >= floor + kReleaseGrowth) {
      malloc_trim(0);
      floor = HeapFreeBytes();
    } else {
      floor = std::min(floor, free);
    }
    lk.lock();
  }
}

}  // namespace velka::app
