#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace agent {
class Message;
}

namespace velka::channel {
class GRPCChannel;
}

namespace velka::testing {

// The agent's side of a fake stream: what a test pushes reaches the attached channel one message
// at a time from a thread of the feed's own, as the stream's strand hands messages over in the
// server; the end of the stream follows what was pushed before it.
class ChannelFeed {
 public:
  ChannelFeed();
  // Safe on the delivering thread itself (when it drops the last holder of the stream).
  ~ChannelFeed();
  ChannelFeed(const ChannelFeed&) = delete;
  ChannelFeed& operator=(const ChannelFeed&) = delete;

  // Starts delivering to `ch`; called once.
  void Attach(const std::shared_ptr<channel::GRPCChannel>& ch);
  void Push(agent::Message msg);
  // The first reason given wins.
  void End(std::string reason);
  // The reason, once the stream has ended.
  std::optional<std::string> Ended() const;

 private:
  struct State;
  static void Deliver(const std::shared_ptr<State>& st, std::stop_token stop);
  std::shared_ptr<State> st_;
  std::jthread deliverer_;
};

}  // namespace velka::testing
