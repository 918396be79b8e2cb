/*
 * Streams broker events to one HTTP client for as long as it stays connected. A request first
 * settles its event types and its broker, either of which can end it with a plain error, and only
 * then subscribes and enters a loop that waits, filters and sends. The loop runs on the request's
 * own call, so the handler returns only when the client leaves or the event channel closes. One
 * subscription id, made per request, ties its log lines together.
 */
#include "proxy/server/http/handlers/watch_handlers.h"

#include <string>
#include <string_view>
#include <vector>

#include "proxy/agent/resource/resource_types.h"
#include "proxy/events/broker.h"
#include "proxy/manager/manager_interface.h"
#include "proxy/server/http/middleware/middleware.h"
#include "shared/base/encoding.h"
#include "shared/base/json.h"
#include "shared/crd/meta/unstructured.h"

namespace velka::http::handlers {

namespace {

// The comma-separated pieces, trimmed, without the empty ones.
std::vector<events::EventType> SplitEventTypes(std::string_view text) {
  std::vector<events::EventType> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // With no further comma the count is npos, which takes the rest of the text. After a trailing
    // comma start equals the size, which substr allows, and the empty piece is dropped.
    auto piece = crd::meta::TrimSpace(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The namespace an event's data names, when its data is an object whose "namespace" is text.
const std::string* EventNamespace(const events::Event& event) {
  // Null means "names no namespace", which the caller lets through. Otherwise the pointer refers
  // into the event's own data and is valid only as long as that is.
  if (!event.Data || !event.Data->is_object()) return nullptr;
  auto it = event.Data->find("namespace");
  if (it == event.Data->end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

WatchHandlers NewWatchHandlers(manager::ManagerInterface* manager) {
  return WatchHandlers(manager, logger::GetLogger("watch_handler"));
}

std::vector<std::string> DefaultWatchEventTypes() {
  std::vector<std::string> out;
  for (const auto& key : resource::ValidResourceTypes()) {
    out.push_back(key);
    out.push_back(key + "_created");
    out.push_back(key + "_updated");
    out.push_back(key + "_deleted");
  }
  return out;
}

void WatchHandlers::HandleWatch(RequestContext& c) const {
  SetEventStreamHeaders(c);
  const std::string subscription_id = NewUUID();
  auto log = logger.WithContext(c.Ctx());

  std::vector<events::EventType> types;
  // An absent or empty parameter selects the defaults, while one such as "," is not empty but
  // yields no types and is refused below.
  if (std::string raw = c.Query("events"); !raw.empty()) {
    types = SplitEventTypes(raw);
  } else {
    types = DefaultWatchEventTypes();
  }
  if (types.empty()) {
    log.Warn("No event types specified in watch request", "subscriptionId", subscription_id);
    // Replaces the event-stream type set at the top, so that the error is labelled as JSON.
    c.ResponseHeader().Set("Content-Type", "application/json; charset=utf-8");
    c.JSON(400, ErrorJSON("No event types specified"));
    return;
  }

  auto broker = manager->GetBroker();
  if (!broker) {
    log.Error("Event broker not available", "subscriptionId", subscription_id);
    c.AbortWithStatus(500);
    return;
  }
  log.Info("Subscribing to events", "eventTypes", types, "subscriptionId", subscription_id);
  auto subscription = broker->Subscribe(types);
  log.Info("Client started watching", "subscriptionId", subscription_id, "eventTypes", types);

  // The stream takes over the subscription, so it must not be used here afterwards.
  EventStream stream(c, broker, std::move(subscription), heartbeat);
  const std::string filter_namespace = c.Query("namespace");
  log.Debug("Applying watch filters", "namespace", filter_namespace, "subscriptionId", subscription_id);

  for (;;) {
    auto next = stream.Wait();
    switch (next.wake) {
      case EventStream::Wake::kClientGone:
        log.Info("Client disconnected from watch", "subscriptionId", subscription_id);
        return;
      case EventStream::Wake::kChannelClosed:
        log.Info("Event channel closed for watch", "subscriptionId", subscription_id);
        return;
      case EventStream::Wake::kTick:
        log.Debug("Sending heartbeat", "subscriptionId", subscription_id);
        stream.Send("heartbeat", "ping");
        // Leaves only the switch; the loop then waits again.
        break;
      case EventStream::Wake::kEvent: {
        const events::Event& event = *next.event;
        // Only an event that names a different namespace is held back. With the filter "prod", an
        // event for "dev" is skipped, but one without a namespace, or with a number there, is
        // sent.
        if (!filter_namespace.empty()) {
          const std::string* event_namespace = EventNamespace(event);
          if (event_namespace != nullptr && *event_namespace != filter_namespace) {
            log.Debug("Skipping event due to namespace filter", "eventNamespace", *event_namespace,
                      "filterNamespace", filter_namespace, "eventType", event.Type, "subscriptionId",
                      subscription_id);
            // Ends the switch before the send, and the loop goes on with the next event.
            break;
          }
        }
        log.Info("Sending event to client", "eventType", event.Type, "action", event.Action, "subscriptionId",
                 subscription_id);
        stream.Send("message", DumpJson(events::EventToJson(event)));
        break;
      }
    }
  }
}

}  // namespace velka::http::handlers
