/*
 * Checks who closes a channel and when: a replacement leaves the old one open, a removal closes it
 * once, and a conditional removal acts just on the very channel stored for that agent. Fake
 * channels count their closes and can run a callback inside Close, which lets the last test look
 * into the manager from there. Each test builds its own manager.
 */
#include "proxy/agent/channel/manager.h"

#include <gtest/gtest.h>

#include "shared/testing/fake_channel.h"

namespace velka::channel {
namespace {

using velka::testing::FakeChannel;

TEST(ChannelManagerTest, GetOfUnknownAgent) {
  auto m = NewManager();
  EXPECT_EQ(m->GetChannel("a"), nullptr);
  m->RemoveChannel("a");  // nothing to do
  EXPECT_FALSE(m->CompareAndRemoveChannel("a", std::make_shared<FakeChannel>()));
}

TEST(ChannelManagerTest, SetReturnsThePreviousChannelStillOpen) {
  auto m = NewManager();
  auto old_ch = std::make_shared<FakeChannel>();
  auto new_ch = std::make_shared<FakeChannel>();
  EXPECT_EQ(m->SetChannel("a", old_ch), nullptr);
  EXPECT_EQ(m->GetChannel("a"), old_ch);
  // The caller gets the old channel back and has to close it, so its count is still 0 afterwards.
  EXPECT_EQ(m->SetChannel("a", new_ch), old_ch);
  EXPECT_EQ(old_ch->Closes(), 0);
  EXPECT_EQ(m->GetChannel("a"), new_ch);

  // The replaced channel no longer removes anything.
  EXPECT_FALSE(m->CompareAndRemoveChannel("a", old_ch));
  EXPECT_EQ(m->GetChannel("a"), new_ch);
  EXPECT_EQ(new_ch->Closes(), 0);
  EXPECT_EQ(old_ch->Closes(), 0);
}

TEST(ChannelManagerTest, CompareAndRemoveClosesTheCurrentChannel) {
  auto m = NewManager();
  auto ch = std::make_shared<FakeChannel>();
  auto other = std::make_shared<FakeChannel>();
  m->SetChannel("a", ch);
  m->SetChannel("b", other);
  EXPECT_FALSE(m->CompareAndRemoveChannel("b", ch));  // same channel, other agent
  EXPECT_TRUE(m->CompareAndRemoveChannel("a", ch));
  EXPECT_EQ(ch->Closes(), 1);
  EXPECT_EQ(m->GetChannel("a"), nullptr);
  EXPECT_EQ(m->GetChannel("b"), other);
  // The entry is gone after the first removal, so a repeated call reports false and the count
  // stays at 1.
  EXPECT_FALSE(m->CompareAndRemoveChannel("a", ch));
  EXPECT_EQ(ch->Closes(), 1);
}

TEST(ChannelManagerTest, RemoveClosesAndForgets) {
  auto m = NewManager();
  auto ch = std::make_shared<FakeChannel>();
  m->SetChannel("a", ch);
  m->RemoveChannel("a");
  EXPECT_EQ(ch->Closes(), 1);
  EXPECT_EQ(m->GetChannel("a"), nullptr);
  // Removing twice must not close twice: the second call finds no entry and returns early.
  m->RemoveChannel("a");
  EXPECT_EQ(ch->Closes(), 1);
}

TEST(ChannelManagerTest, SetNullLeavesTheAgentWithoutChannel) {
  auto m = NewManager();
  auto ch = std::make_shared<FakeChannel>();
  m->SetChannel("a", ch);
  // A null channel works as a removal that does not close, leaving that to the caller.
  EXPECT_EQ(m->SetChannel("a", nullptr), ch);
  EXPECT_EQ(m->GetChannel("a"), nullptr);
  EXPECT_EQ(ch->Closes(), 0);
}

TEST(ChannelManagerTest, ChannelsAreClosedOutsideTheManagerLock) {
  auto m = NewManager();
  // A Close that takes long (or looks agents up) must not hold every other agent's lookup.
  for (bool compare : {false, true}) {
    auto ch = std::make_shared<FakeChannel>();
    auto other = std::make_shared<FakeChannel>();
    m->SetChannel("a", ch);
    m->SetChannel("b", other);
    std::shared_ptr<Channel> seen;
    // The lookup runs on the thread that is closing the channel. If the manager still held its
    // exclusive lock there, this call could not take the shared one and the test would hang.
    ch->OnClose([&] { seen = m->GetChannel("b"); });
    if (compare) {
      EXPECT_TRUE(m->CompareAndRemoveChannel("a", ch));
    } else {
      m->RemoveChannel("a");
    }
    // Seeing the other agent's channel proves that the callback ran and that its lookup got
    // through during the close.
    EXPECT_EQ(seen, other);
  }
}

}  // namespace
}  // namespace velka::channel
