#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "kubernetes/client/transport/types.h"
#include "shared/base/context.h"
#include "shared/channel/channel.h"
#include "shared/logger/logger.h"

namespace velka::kclient {

// The agent-side subscriber made for one subscription of a transport handler. It refers to
// the handler without owning it: a discarded transport stops seeing messages.
class handlerWrapper final : public channel::MessageSubscriber {
 public:
  explicit handlerWrapper(const std::shared_ptr<transport::MessageHandler>& handler)
      : handler_(handler), name_(handler->Name()) {}

  bool HandleMessage(const channel::Message& msg) override;
  const std::string& Name() const { return name_; }

 private:
  std::weak_ptr<transport::MessageHandler> handler_;
  std::string name_;
};

// The tunnel transport's Channel over an agent's current channel: follows the agent across
// reconnections (SetChannel) and subscribes the registered handlers to every new channel.
class ChannelAdapter final : public transport::Channel, public std::enable_shared_from_this<ChannelAdapter> {
 public:
  ~ChannelAdapter() override;
  ChannelAdapter(const ChannelAdapter&) = delete;
  ChannelAdapter& operator=(const ChannelAdapter&) = delete;

  // Ends the current setting (its managed context, then its subscriptions) and, with a
  // channel, starts a new one that subscribes every registered handler.
  void SetChannel(std::shared_ptr<channel::Channel> ch);

  Status SendMessage(const Context& ctx, const transport::Message& msg) override;
  Result<transport::Message> SendRequest(const Context& ctx, const transport::Message& msg) override;
  void SendRequestAsync(const Context& ctx, const transport::Message& msg,
                        std::function<void(Result<transport::Message>)> done) override;
  Context Subscribe(std::shared_ptr<transport::MessageHandler> handler) override;

  // The channel currently set (null when none).
  std::shared_ptr<channel::Channel> CurrentChannel() const;
  // The request's envelope and the channel it goes to, or why it cannot be sent.
  Result<channel::Message> PrepareRequest(const Context& ctx, const transport::Message& msg,
                                          std::shared_ptr<channel::Channel>& ch) const;
  // Names of the registered handlers.
  std::vector<std::string> RegisteredHandlers() const;

 private:
  friend std::shared_ptr<ChannelAdapter> NewChannelAdapter(std::shared_ptr<channel::Channel>);
  struct Setting;
  ChannelAdapter();

  // Subscribes one handler to the current channel; the caller holds mu_ for writing.
  void unsafeSubscribeHandler(const std::shared_ptr<transport::MessageHandler>& handler);
  // Ends the current setting; the caller holds mu_ for writing.
  void endSettingLocked();

  const logger::ExtendedLogger log_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<channel::Channel> channel_;
  // The first handler per name. Held weakly: a registration never keeps a transport (and
  // through it this adapter) alive; a discarded handler is skipped.
  std::map<std::string, std::weak_ptr<transport::MessageHandler>> handlers_;
  std::shared_ptr<Setting> setting_;
  Context managed_ctx_;
};

// An adapter over `ch` (or none).
std::shared_ptr<ChannelAdapter> NewChannelAdapter(std::shared_ptr<channel::Channel> ch);

}  // namespace velka::kclient
