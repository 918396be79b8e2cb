#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velka {

// Large answer buffers, kept by the thread that is done with one for its next answer. A buffer
// of hundreds of KiB given back to the allocator is returned to the system at once and faulted
// in again, page by page, when the next answer of that size is written: that costs more than
// writing the answer. Each thread keeps a few such buffers, none beyond a bound.

// Buffers smaller than this are left to the allocator, which reuses them cheaply.
inline constexpr size_t kReusedBufferMin = 64 * 1024;
// Larger ones are rare (whole lists) and are not held on to.
inline constexpr size_t kReusedBufferMax = 16 * 1024 * 1024;
// Buffers kept per thread at most.
inline constexpr size_t kReusedBuffersPerThread = 4;

// An empty string with room for at least `capacity` bytes: one this thread handed back when it
// has one that is large enough, else a new one.
std::string TakeBuffer(size_t capacity);

// Keeps `buffer` (its capacity, not its content) for a later TakeBuffer on this thread, or frees
// it when it is outside the bounds above or the thread keeps enough already.
void ReturnBuffer(std::string&& buffer);

// A text made of pieces that something else owns, in order: a large answer assembled from stored
// texts can be written as it stands, without copying each piece into one buffer. `owner` keeps
// the pieces alive as long as the text is.
struct PiecedText {
  std::vector<std::string_view> pieces;
  std::shared_ptr<const void> owner;

  size_t Size() const;
  // The pieces as one text.
  std::string Join() const;
};

}  // namespace velka
