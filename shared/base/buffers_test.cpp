#include "shared/base/buffers.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velka {
namespace {

// Empties this thread's kept buffers, so that each test starts from none.
void Drain() {
  for (size_t i = 0; i < kReusedBuffersPerThread; ++i) TakeBuffer(kReusedBufferMin);
}

TEST(Buffers, ABufferHandedBackIsTheNextOneTakenOnItsThread) {
  Drain();
  std::string first = TakeBuffer(300 * 1024);
  first.assign(200 * 1024, 'x');
  const char* storage = first.data();
  ReturnBuffer(std::move(first));

  std::string again = TakeBuffer(250 * 1024);
  EXPECT_EQ(again.data(), storage);
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 250 * 1024u);

  // Another thread has buffers of its own.
  ReturnBuffer(std::move(again));
  const char* elsewhere = nullptr;
  std::thread([&] { elsewhere = TakeBuffer(250 * 1024).data(); }).join();
  EXPECT_NE(elsewhere, storage);
  EXPECT_EQ(TakeBuffer(250 * 1024).data(), storage);
}

TEST(Buffers, TheSmallestLargeEnoughIsTaken) {
  Drain();
  std::vector<const char*> storage;
  for (size_t size : {kReusedBufferMin, kReusedBufferMin * 4, kReusedBufferMin * 2}) {
    std::string b;
    b.reserve(size);
    storage.push_back(b.data());
    ReturnBuffer(std::move(b));
  }
  // Asked for a little more than the smallest kept one: the next size up serves.
  EXPECT_EQ(TakeBuffer(kReusedBufferMin + 1).data(), storage[2]);
  EXPECT_EQ(TakeBuffer(kReusedBufferMin).data(), storage[0]);
  EXPECT_EQ(TakeBuffer(kReusedBufferMin).data(), storage[1]);
}

TEST(Buffers, AHugeBufferIsNotKept) {
  Drain();
  std::string huge;
  huge.reserve(kReusedBufferMax * 2);
  ReturnBuffer(std::move(huge));
  // A new buffer is exactly as large as asked; the huge one would be larger.
  EXPECT_EQ(TakeBuffer(kReusedBufferMax).capacity(), kReusedBufferMax);
}

TEST(Buffers, AFullSetKeepsTheLargest) {
  Drain();
  std::vector<const char*> storage;
  for (size_t i = 0; i <= kReusedBuffersPerThread; ++i) {
    std::string b;
    b.reserve(kReusedBufferMin * (i + 1));
    storage.push_back(b.data());
    ReturnBuffer(std::move(b));
  }
  // The smallest gave way to the last one; the rest come largest-fit first.
  for (size_t i = 1; i <= kReusedBuffersPerThread; ++i) {
    EXPECT_EQ(TakeBuffer(kReusedBufferMin * i + 1).data(), storage[i]);
  }
}

}  // namespace
}  // namespace velka
