/*
 * Subscribes a request to the manager's broker and relays what arrives as server-sent messages,
 * with heartbeats between, until the client leaves, the subscription closes or an event cannot be
 * encoded. The EventStream owns the subscription once built, so each return from the loop also
 * unsubscribes.
 */
#include "proxy/server/http/handlers/event_handlers.h"

#include <exception>
#include <string>
#include <vector>

#include "proxy/events/broker.h"
#include "proxy/manager/manager_interface.h"
#include "shared/base/json.h"
#include "shared/crd/meta/unstructured.h"
#include "shared/logger/logger.h"

namespace velka::http::handlers {

namespace {

// Every comma-separated piece, trimmed, empty ones kept: an empty piece matches no event.
std::vector<events::EventType> SplitTypes(const std::string& text) {
  std::vector<events::EventType> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // An npos count takes the rest of the text. For "a,b" the comma at 1 gives "a", then start is
    // 2 and the rest is "b". After a trailing comma start equals the size, which substr accepts
    // and answers with an empty piece.
    std::string_view piece = std::string_view(text).substr(start, comma == std::string::npos ? comma : comma - start);
    out.emplace_back(crd::meta::TrimSpace(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

EventHandlers NewEventHandlers(manager::ManagerInterface* manager) { return EventHandlers(manager); }

void EventHandlers::HandleEventStream(RequestContext& c) const {
  SetEventStreamHeaders(c);

  std::vector<events::EventType> types;
  // The guard matters: splitting "" would give one empty type and match nothing, while an empty
  // list subscribes to every type.
  if (std::string raw = c.Query("types"); !raw.empty()) types = SplitTypes(raw);

  // Checked before the EventStream exists, since its constructor already declares the request a
  // stream.
  auto broker = manager->GetBroker();
  if (!broker) {
    logger::FromContext(c.Ctx()).Error("Event broker not available");
    c.AbortWithStatus(500);
    return;
  }
  EventStream stream(c, broker, broker->Subscribe(std::move(types)), heartbeat);
  auto log = logger::FromContext(c.Ctx());

  for (;;) {
    auto next = stream.Wait();
    switch (next.wake) {
      case EventStream::Wake::kClientGone:
      case EventStream::Wake::kChannelClosed:
        return;
      case EventStream::Wake::kTick:
        stream.Send("heartbeat", "ping");
        break;
      case EventStream::Wake::kEvent: {
        std::string data;
        try {
          data = DumpJson(events::EventToJson(*next.event));
        } catch (const std::exception& e) {
          // Returning ends this client's whole stream, not just the one message.
          log.Error("Error marshaling event", "error", std::string_view(e.what()));
          return;
        }
        log.Debug("Sending event to client", "bytes", data.size());
        stream.Send("message", data);
        break;
      }
    }
  }
}

}  // namespace velka::http::handlers
