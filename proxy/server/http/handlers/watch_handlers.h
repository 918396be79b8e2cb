#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "proxy/server/http/handlers/event_stream.h"
#include "shared/http/context.h"
#include "shared/logger/logger.h"

namespace velka::manager {
class ManagerInterface;
}

namespace velka::http::handlers {

// The resource watch stream: the broker's events of resource event types by default, with an
// optional namespace filter, as server-sent events.
class WatchHandlers {
 public:
  WatchHandlers(manager::ManagerInterface* manager, logger::ExtendedLogger logger,
                std::chrono::steady_clock::duration heartbeat = kHeartbeatInterval)
      : manager(manager), logger(std::move(logger)), heartbeat(heartbeat) {}

  // GET /k8s/watch
  void HandleWatch(RequestContext& c) const;

 private:
  manager::ManagerInterface* manager;  // not owned; outlives the handlers
  logger::ExtendedLogger logger;
  std::chrono::steady_clock::duration heartbeat;
};

// The record with the logger "watch_handler".
WatchHandlers NewWatchHandlers(manager::ManagerInterface* manager);

// Each resource type key alone and followed by "_created", "_updated" and "_deleted".
std::vector<std::string> DefaultWatchEventTypes();

}  // namespace velka::http::handlers
