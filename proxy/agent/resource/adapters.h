#pragma once

#include <memory>

#include "proxy/agent/resource/provider.h"
#include "proxy/agent/resource/resource_client.h"

namespace velka::manager {
class ClientManagerInterface;
class ManagerInterface;
}  // namespace velka::manager

// The agent manager and its client manager as the resource query engine sees them.
namespace velka::resource {

// The providers' view of the client manager: shared clients through the agents' informer
// managers, and the agents' informer clients.
std::shared_ptr<ClientManager> ClientManagerFrom(std::shared_ptr<manager::ClientManagerInterface> client_manager);

// The resource client's view of the agent manager: its stored agents and its client manager.
std::shared_ptr<Manager> ManagerFrom(std::shared_ptr<manager::ManagerInterface> manager);

}  // namespace velka::resource
