#pragma once

#include "shared/http/context.h"

namespace velka::manager {
class ManagerInterface;
}

namespace velka::http::handlers {

// Cloud storage credentials fetched from the agent that holds them.
class CredentialsHandlers {
 public:
  explicit CredentialsHandlers(manager::ManagerInterface* manager) : manager(manager) {}

  // GET /cloud-credentials
  void HandleGetCloudCredentials(RequestContext& c) const;

 private:
  manager::ManagerInterface* manager;  // not owned; outlives the handlers
};

CredentialsHandlers NewCredentialsHandlers(manager::ManagerInterface* manager);

}  // namespace velka::http::handlers
