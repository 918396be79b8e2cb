#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "proxy/events/broker.h"
#include "shared/http/context.h"

namespace velka::http::handlers {

// How often an open event stream sends its heartbeat.
inline constexpr std::chrono::steady_clock::duration kHeartbeatInterval = std::chrono::seconds(5);

// Sets the four headers of a server-sent event answer.
void SetEventStreamHeaders(RequestContext& c);

// One server-sent event stream on a request's own thread: its subscription, its heartbeat
// timer and the notice that the client has gone (the request's Context is cancelled then, and
// also when the server shuts down). The subscription is removed from the broker when the
// stream is destroyed, however the handler ends.
class EventStream {
 public:
  using Clock = std::chrono::steady_clock;

  // What the next wait ended with.
  enum class Wake { kClientGone, kTick, kEvent, kChannelClosed };
  struct Next {
    Wake wake;
    std::optional<events::Event> event;  // set for kEvent
  };

  // Declares the request an event stream and starts the timer; `subscription` must come from
  // `broker`.
  EventStream(RequestContext& c, std::shared_ptr<events::EventBroker> broker,
              std::shared_ptr<events::Subscription> subscription, Clock::duration heartbeat);
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();

  // Waits for the client going away, a tick of the timer, an event or the channel's closing.
  Next Wait();

  // Writes one message ("event:<name>\ndata:<data>\n\n") and flushes it; the status line and
  // header go out with the first message. A failed write means the client has gone; the next
  // Wait reports it.
  void Send(std::string_view name, std::string_view data);

 private:
  RequestContext& c_;
  std::shared_ptr<events::EventBroker> broker_;
  std::shared_ptr<events::Subscription> subscription_;
  const Clock::duration heartbeat_;
  Clock::time_point next_tick_;
  bool gone_ = false;
};

}  // namespace velka::http::handlers
