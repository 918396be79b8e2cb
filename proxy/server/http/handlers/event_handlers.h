#pragma once

#include <chrono>

#include "proxy/server/http/handlers/event_stream.h"
#include "shared/http/context.h"

namespace velka::manager {
class ManagerInterface;
}

namespace velka::http::handlers {

// The broker's events of the types a client names, or of every type, as server-sent events.
class EventHandlers {
 public:
  explicit EventHandlers(manager::ManagerInterface* manager,
                         std::chrono::steady_clock::duration heartbeat = kHeartbeatInterval)
      : manager(manager), heartbeat(heartbeat) {}

  // GET /events
  void HandleEventStream(RequestContext& c) const;

 private:
  manager::ManagerInterface* manager;  // not owned; outlives the handlers
  std::chrono::steady_clock::duration heartbeat;
};

EventHandlers NewEventHandlers(manager::ManagerInterface* manager);

}  // namespace velka::http::handlers
