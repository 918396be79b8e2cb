/*
 * Recycles large string storage within one thread. ReturnBuffer moves a finished string into a
 * thread-local list and TakeBuffer moves one out again, so the list needs no lock. ReturnBuffer
 * alone enforces the bounds on its length and on the capacity of its entries.
 */
#include "shared/base/buffers.h"

#include <algorithm>
#include <vector>

namespace velka {

namespace {

std::vector<std::string>& Kept() {
  thread_local std::vector<std::string> kept;
  return kept;
}

}  // namespace

std::string TakeBuffer(size_t capacity) {
  std::string out;
  auto& kept = Kept();
  // Requests below the minimum bypass the list, so a small answer does not use up a large buffer.
  if (capacity >= kReusedBufferMin && !kept.empty()) {
    // The smallest one that is large enough; failing that the largest, which grows once.
    auto best = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->capacity() >= capacity && (best == kept.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best == kept.end()) {
      best = std::max_element(kept.begin(), kept.end(),
                              [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
    }
    out = std::move(*best);
    kept.erase(best);
    out.clear();
  }
  out.reserve(capacity);
  return out;
}

void ReturnBuffer(std::string&& buffer) {
  const size_t capacity = buffer.capacity();
  if (capacity < kReusedBufferMin || capacity > kReusedBufferMax) return;
  auto& kept = Kept();
  if (kept.size() < kReusedBuffersPerThread) {
    kept.push_back(std::move(buffer));
    return;
  }
  // Full: the smallest kept one makes room for a larger one.
  auto smallest = std::min_element(kept.begin(), kept.end(),
                                   [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
  // With 64, 128, 192 and 256 KiB kept, a returned 320 KiB buffer replaces the 64 KiB one. One no
  // larger than the smallest is not moved from and stays with the caller's string.
  if (smallest->capacity() < capacity) *smallest = std::move(buffer);
}

size_t PiecedText::Size() const {
  size_t n = 0;
  for (auto p : pieces) n += p.size();
  return n;
}

std::string PiecedText::Join() const {
  std::string out;
  out.reserve(Size());
  for (auto p : pieces) out += p;
  return out;
}

}  // namespace velka
