#include "proxy/server/http/handlers/event_stream.h"

#include <string>
#include <utility>

namespace velka::http::handlers {

void SetEventStreamHeaders(RequestContext& c) {
  Header& h = c.ResponseHeader();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("Transfer-Encoding", "chunked");
}

EventStream::EventStream(RequestContext& c, std::shared_ptr<events::EventBroker> broker,
                         std::shared_ptr<events::Subscription> subscription, Clock::duration heartbeat)
    : c_(c),
      broker_(std::move(broker)),
      subscription_(std::move(subscription)),
      heartbeat_(heartbeat),
      next_tick_(Clock::now() + heartbeat) {
  // From here on a server shutdown ends the stream instead of waiting for it.
  c_.BeginEventStream();
}

EventStream::~EventStream() {
  if (broker_ && subscription_) broker_->Unsubscribe(subscription_);
}

EventStream::Next EventStream::Wait() {
  auto& queue = subscription_->Ch;
  for (;;) {
    if (gone_ || c_.Ctx().Done()) return {Wake::kClientGone, std::nullopt};
    // A due tick goes before queued events, so a steady flow of events cannot hold heartbeats back.
    auto now = Clock::now();
    if (now >= next_tick_) {
      // Ticks keep their own rhythm; the ones a slow stream missed are not made up.
      do {
        next_tick_ += heartbeat_;
      } while (next_tick_ <= now);
      return {Wake::kTick, std::nullopt};
    }
    if (auto event = queue.TryPop()) return {Wake::kEvent, std::move(event)};
    if (queue.Closed()) return {Wake::kChannelClosed, std::nullopt};
    // Ends with an event, the queue's closing, the client's going or the next tick; the next
    // round of the loop tells which.
    auto [until_tick, cancel] = Context::WithDeadline(c_.Ctx(), next_tick_);
    auto event = queue.Pop(until_tick);
    cancel();
    if (event) return {Wake::kEvent, std::move(event)};
  }
}

void EventStream::Send(std::string_view name, std::string_view data) {
  std::string message;
  message.reserve(name.size() + data.size() + 14);
  message.append("event:").append(name).append("\n");
  message.append("data:").append(data).append("\n\n");
  if (!c_.WriteChunk(message)) gone_ = true;
}

}  // namespace velka::http::handlers
