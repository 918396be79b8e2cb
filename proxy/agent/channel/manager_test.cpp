#include "proxy/agent/channel/manager.h"

#include <gtest/gtest.h>

#include <atomic>

namespace velka::channel {
namespace {

// A channel that only counts its closes; its Close can run a hook.
class FakeChannel : public Channel {
 public:
  void Close() override {
    ++closes;
    if (on_close) on_close();
  }
  std::string GetAgentID() const override { return "a"; }
  Result<Message> Receive() override { return Fail("channel closed"); }
  Status Send(const Message&) override { return Ok(); }
  Result<Message> SendRequest(const Context&, Message) override { return Fail("unused"); }
  Context Subscribe(std::shared_ptr<MessageSubscriber>) override { return Context::Background(); }
  void Unsubscribe(const std::shared_ptr<MessageSubscriber>&) override {}

  std::atomic<int> closes{0};
  std::function<void()> on_close;
};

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
  EXPECT_EQ(m->SetChannel("a", new_ch), old_ch);
  EXPECT_EQ(old_ch->closes, 0);
  EXPECT_EQ(m->GetChannel("a"), new_ch);

  // The replaced channel no longer removes anything.
  EXPECT_FALSE(m->CompareAndRemoveChannel("a", old_ch));
  EXPECT_EQ(m->GetChannel("a"), new_ch);
  EXPECT_EQ(new_ch->closes, 0);
  EXPECT_EQ(old_ch->closes, 0);
}

TEST(ChannelManagerTest, CompareAndRemoveClosesTheCurrentChannel) {
  auto m = NewManager();
  auto ch = std::make_shared<FakeChannel>();
  auto other = std::make_shared<FakeChannel>();
  m->SetChannel("a", ch);
  m->SetChannel("b", other);
  EXPECT_FALSE(m->CompareAndRemoveChannel("b", ch));  // same channel, other agent
  EXPECT_TRUE(m->CompareAndRemoveChannel("a", ch));
  EXPECT_EQ(ch->closes, 1);
  EXPECT_EQ(m->GetChannel("a"), nullptr);
  EXPECT_EQ(m->GetChannel("b"), other);
  EXPECT_FALSE(m->CompareAndRemoveChannel("a", ch));
  EXPECT_EQ(ch->closes, 1);
}

TEST(ChannelManagerTest, RemoveClosesAndForgets) {
  auto m = NewManager();
  auto ch = std::make_shared<FakeChannel>();
  m->SetChannel("a", ch);
  m->RemoveChannel("a");
  EXPECT_EQ(ch->closes, 1);
  EXPECT_EQ(m->GetChannel("a"), nullptr);
  m->RemoveChannel("a");
  EXPECT_EQ(ch->closes, 1);
}

TEST(ChannelManagerTest, SetNullLeavesTheAgentWithoutChannel) {
  auto m = NewManager();
  auto ch = std::make_shared<FakeChannel>();
  m->SetChannel("a", ch);
  EXPECT_EQ(m->SetChannel("a", nullptr), ch);
  EXPECT_EQ(m->GetChannel("a"), nullptr);
  EXPECT_EQ(ch->closes, 0);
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
    ch->on_close = [&] { seen = m->GetChannel("b"); };
    if (compare) {
      EXPECT_TRUE(m->CompareAndRemoveChannel("a", ch));
    } else {
      m->RemoveChannel("a");
    }
    EXPECT_EQ(seen, other);
  }
}

}  // namespace
}  // namespace velka::channel
