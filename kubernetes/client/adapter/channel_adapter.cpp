#include "kubernetes/client/adapter/channel_adapter.h"

#include <mutex>

namespace velka::kclient {

namespace {
constexpr std::string_view kLoggerName = "transport.proxy.adapter";

// A context that has already ended.
Context EndedContext() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  return ctx;
}

}  // namespace

// The span between two SetChannel calls that set a channel: its managed context and the
// subscriptions it made.
struct ChannelAdapter::Setting {
  Context ctx;
  Context::CancelFunc cancel;
  std::vector<std::pair<std::shared_ptr<channel::Channel>, std::shared_ptr<handlerWrapper>>> subscriptions;
  // Each subscription's context (the channel keeps only its cancel function) and what hears of
  // its end; gone with the setting.
  std::vector<std::pair<Context, Context::Registration>> subscription_ends;
};

bool handlerWrapper::HandleMessage(const channel::Message& msg) {
  auto handler = handler_.lock();
  if (!handler) return false;
  return handler->HandleMessage(transport::Message{msg.Type, msg.Content});
}

std::shared_ptr<ChannelAdapter> NewChannelAdapter(std::shared_ptr<channel::Channel> ch) {
  std::shared_ptr<ChannelAdapter> adapter(new ChannelAdapter());
  adapter->SetChannel(std::move(ch));
  return adapter;
}

ChannelAdapter::ChannelAdapter() : log_(logger::GetLogger(kLoggerName)), managed_ctx_(EndedContext()) {}

ChannelAdapter::~ChannelAdapter() {
  // No lock: nothing else refers to the adapter now, and its tasks touch only what they captured
  // (and the lock, only to cancel a setting). Taking the lock here would order it after the
  // channel's subscriber lock when the last owner goes away on the receive loop.
  std::shared_ptr<Setting> last = std::move(setting_);
  // The subscribers learn that the link is gone. The wrappers stay on the channel (they refer
  // to their handlers weakly and go with the channel): the last owner may be going away on the
  // channel's own receive loop, which holds the lock that Unsubscribe needs.
  if (last) last->cancel();
}

void ChannelAdapter::endSettingLocked() {
  if (!setting_) return;
  log_.Info("Cancelling listeners for old channel.");
  // Cancel first: a transport then closes its watch streams, which frees an agent receive loop
  // waiting in a full stream, which Unsubscribe below waits for.
  setting_->cancel();
  for (auto& [ch, wrapper] : setting_->subscriptions) ch->Unsubscribe(wrapper);
  setting_->subscriptions.clear();
}

void ChannelAdapter::SetChannel(std::shared_ptr<channel::Channel> ch) {
  std::unique_lock lk(mu_);
  endSettingLocked();
  channel_ = std::move(ch);
  if (!channel_) {
    log_.Info("Underlying channel set to nil (disconnected).");
    return;
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  setting_ = std::make_shared<Setting>(Setting{ctx, cancel, {}, {}});
  managed_ctx_ = ctx;
  log_.Info("New channel set, re-subscribing all persistent handlers.", "handler_count", handlers_.size());
  for (auto& [name, weak] : handlers_) {
    if (auto handler = weak.lock()) unsafeSubscribeHandler(handler);
  }
}

void ChannelAdapter::unsafeSubscribeHandler(const std::shared_ptr<transport::MessageHandler>& handler) {
  auto wrapper = std::make_shared<handlerWrapper>(handler);
  Context sub_ctx = channel_->Subscribe(wrapper);
  setting_->subscriptions.emplace_back(channel_, wrapper);

  std::weak_ptr<Setting> setting = setting_;
  Context managed = setting_->ctx;
  std::string name = wrapper->Name();
  // A callback, not a waiting thread: the subscription's end ends the setting it belongs to,
  // never a later one; the setting's own end wins whenever both have ended.
  auto on_end = sub_ctx.OnCancel([log = log_, setting, managed, name] {
    if (managed.Done()) return;
    log.Warn("Underlying channel subscription ended.", "handler", name);
    if (auto s = setting.lock()) s->cancel();
  });
  setting_->subscription_ends.emplace_back(sub_ctx, std::move(on_end));
  log_.Info("Successfully subscribed handler to new channel", "handler", name);
}

Context ChannelAdapter::Subscribe(std::shared_ptr<transport::MessageHandler> handler) {
  std::unique_lock lk(mu_);
  const std::string name = handler->Name();
  if (!handlers_.contains(name)) {
    handlers_.emplace(name, handler);
    log_.Info("Handler permanently registered with adapter.", "handler", name);
  }
  if (channel_) unsafeSubscribeHandler(handler);
  return managed_ctx_;
}

namespace {

// The agent's reply as the transport takes it; its content is moved on, never copied: it may be
// a list of megabytes.
Result<transport::Message> FromReply(Result<channel::Message> reply) {
  if (!reply) return Fail(reply.error());
  return transport::Message{std::move(reply->Type), std::move(reply->Content)};
}

}  // namespace

Result<channel::Message> ChannelAdapter::PrepareRequest(const Context& ctx, const transport::Message& msg,
                                                        std::shared_ptr<channel::Channel>& ch) const {
  if (auto err = ctx.Err()) return Fail(Wrap(*err, "context cancelled"));
  ch = CurrentChannel();
  if (!ch) return Fail("agent channel is not set");
  auto envelope = channel::NewMessage(msg.Type, channel::RawJson{msg.Content});
  if (!envelope) return Fail(Wrap(envelope.error(), "failed to create internal message"));
  return envelope;
}

Result<transport::Message> ChannelAdapter::SendRequest(const Context& ctx, const transport::Message& msg) {
  std::shared_ptr<channel::Channel> ch;
  auto envelope = PrepareRequest(ctx, msg, ch);
  if (!envelope) return Fail(envelope.error());
  // The agent channel waits for the reply by its own rule, whatever the context says.
  return FromReply(ch->SendRequest(ctx, std::move(*envelope)));
}

void ChannelAdapter::SendRequestAsync(const Context& ctx, const transport::Message& msg,
                                      std::function<void(Result<transport::Message>)> done) {
  std::shared_ptr<channel::Channel> ch;
  auto envelope = PrepareRequest(ctx, msg, ch);
  if (!envelope) {
    done(Fail(envelope.error()));
    return;
  }
  ch->SendRequestAsync(ctx, std::move(*envelope),
                       [done = std::move(done)](Result<channel::Message> reply) { done(FromReply(std::move(reply))); });
}

Status ChannelAdapter::SendMessage(const Context& ctx, const transport::Message& msg) {
  std::shared_ptr<channel::Channel> ch = CurrentChannel();
  if (!ch) return Fail("agent channel is not set");
  channel::Message envelope;
  envelope.Type = msg.Type;
  envelope.Content = msg.Content;
  envelope.CorrelationID = logger::RequestIDFromContext(ctx);
  if (auto st = ch->Send(envelope); !st) return Fail(Wrap(st.error(), "SendMessage failed"));
  log_.WithContext(ctx).Debug("Sent message to agent via channel", "type", msg.Type);
  return Ok();
}

std::shared_ptr<channel::Channel> ChannelAdapter::CurrentChannel() const {
  std::shared_lock lk(mu_);
  return channel_;
}

std::vector<std::string> ChannelAdapter::RegisteredHandlers() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> names;
  for (const auto& [name, h] : handlers_) names.push_back(name);
  return names;
}

}  // namespace velka::kclient
