#pragma once

#include <memory>
#include <string>

#include "kubernetes/client/informer/informer_client.h"
#include "kubernetes/kube/schema.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/logger/logger.h"

namespace velka::channel {
class Channel;
}

namespace velka::kclient {

// Asks an agent itself for a page of objects with one "list_resources" request.
class AgentListClient {
 public:
  AgentListClient(std::string agent_id, std::shared_ptr<channel::Channel> agent_channel, logger::ExtendedLogger log)
      : agent_id_(std::move(agent_id)), agent_channel_(std::move(agent_channel)), logger_(std::move(log)) {}

  // Items are the reply's objects as generic objects (items that are no JSON object are left
  // out); the token is the reply's "nextToken" when it is a string.
  Result<ListGenericResult> ListResources(const Context& ctx, const kube::GroupVersionKind& gvk,
                                          const ListOptions& opts) const;

  const std::string& AgentID() const { return agent_id_; }

 private:
  std::string agent_id_;
  std::shared_ptr<channel::Channel> agent_channel_;
  logger::ExtendedLogger logger_;
};

// The client manager gives it the logger "proxy.agent.client.watch_client".
std::shared_ptr<AgentListClient> NewAgentListClient(std::string agent_id, std::shared_ptr<channel::Channel> agent_channel,
                                                    logger::ExtendedLogger log);

}  // namespace velka::kclient
