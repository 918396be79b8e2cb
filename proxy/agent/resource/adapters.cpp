/*
 * Wraps the proxy's manager, client manager and informer client in the narrower interfaces that
 * the resource code works with. Calls start at a Manager, go on to its ClientManager and end at a
 * lister for one agent and resource. Each adapter shares ownership of what it wraps, so a lister
 * keeps its informer client alive on its own.
 */
#include "proxy/agent/resource/adapters.h"

#include "kubernetes/client/informer/informer_client.h"
#include "kubernetes/kube/informer.h"
#include "proxy/agent/client/informer_manager.h"
#include "proxy/manager/manager_interface.h"

namespace velka::resource {
namespace {

class InformerClientLister final : public InformerLister {
 public:
  explicit InformerClientLister(std::shared_ptr<kclient::InformerClient> client) : client_(std::move(client)) {}

  bool HasSynced() const override {
    const auto& informer = client_->Informer();
    // An informer that does not exist yet counts as not synced.
    return informer != nullptr && informer->HasSynced();
  }
  Result<ListGenericResult> ListResources(const Context& ctx, const ListOptions& opts) override {
    return client_->ListResources(ctx, opts);
  }

 private:
  std::shared_ptr<kclient::InformerClient> client_;
};

class ClientManagerAdapter final : public ClientManager {
 public:
  explicit ClientManagerAdapter(std::shared_ptr<manager::ClientManagerInterface> cm) : cm_(std::move(cm)) {}

  Result<std::shared_ptr<kclient::SharedClient>> GetSharedClient(const std::string& agent_id) override {
    if (cm_ == nullptr) return Fail("client manager is not set");
    auto manager = cm_->GetInformerManager(agent_id);
    if (!manager) return Fail(manager.error());
    // A missing manager is a success holding null, not a failure, so callers must check both the
    // result and the pointer.
    if (*manager == nullptr) return std::shared_ptr<kclient::SharedClient>();
    return (*manager)->GetSharedClient();
  }

  Result<std::shared_ptr<InformerLister>> GetInformerClient(const std::string& agent_id,
                                                            const kube::GroupVersionResource& gvr) override {
    if (cm_ == nullptr) return Fail("client manager is not set");
    auto client = cm_->GetInformerClient(agent_id, gvr.group, gvr.version, gvr.resource);
    if (!client) return Fail(client.error());
    // Null is passed on unwrapped, because a lister around it would look usable and then
    // dereference null in HasSynced.
    if (*client == nullptr) return std::shared_ptr<InformerLister>();
    return std::make_shared<InformerClientLister>(std::move(*client));
  }

 private:
  std::shared_ptr<manager::ClientManagerInterface> cm_;
};

class ManagerAdapter final : public Manager {
 public:
  explicit ManagerAdapter(std::shared_ptr<manager::ManagerInterface> m) : m_(std::move(m)) {}

  std::vector<models::AgentInfo> GetAllAgents() override {
    if (m_ == nullptr) return {};
    return m_->GetAllAgents();
  }
  std::shared_ptr<ClientManager> GetClientManager() override {
    if (m_ == nullptr) return nullptr;
    // Each call makes a new adapter. If the manager has no client manager, the adapter is still
    // non-null and its calls fail with "client manager is not set".
    return ClientManagerFrom(m_->GetClientManager());
  }

 private:
  std::shared_ptr<manager::ManagerInterface> m_;
};

}  // namespace

// Accepts null: the error then comes from the first call, not from here.
std::shared_ptr<ClientManager> ClientManagerFrom(std::shared_ptr<manager::ClientManagerInterface> client_manager) {
  return std::make_shared<ClientManagerAdapter>(std::move(client_manager));
}

std::shared_ptr<Manager> ManagerFrom(std::shared_ptr<manager::ManagerInterface> manager) {
  return std::make_shared<ManagerAdapter>(std::move(manager));
}

}  // namespace velka::resource
