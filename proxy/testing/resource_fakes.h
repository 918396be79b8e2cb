#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kubernetes/kube/http.h"
#include "proxy/agent/resource/provider.h"
#include "proxy/agent/resource/resource_client.h"

// Stand-ins for the client manager, the agents' informer clients and the agent manager, for
// tests of the resource query engine and of the list endpoints built on it.
namespace velka::resource::testing {

// An informer client over a fixed set of objects, filtered by namespace and label selector and
// paged as the informer lister pages (namespace then name order, decimal offset tokens).
class FakeInformerLister final : public InformerLister {
 public:
  explicit FakeInformerLister(std::vector<kube::ObjectPtr> objects, bool synced = true);

  bool HasSynced() const override;
  Result<ListGenericResult> ListResources(const Context& ctx, const ListOptions& opts) override;

  void SetSynced(bool synced);
  // From now on, the calls after the next `after` ones fail with `err` (0: every call).
  void FailWith(Error err, size_t after = 0);
  // The options of every call so far, in order.
  std::vector<ListOptions> Calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<kube::ObjectPtr> objects_;
  bool synced_;
  std::optional<Error> error_;
  size_t fail_after_ = 0;
  std::vector<ListOptions> calls_;
};

// A client manager whose agents' informer clients and shared clients are set by the test.
class FakeClientManager final : public ClientManager {
 public:
  Result<std::shared_ptr<kclient::SharedClient>> GetSharedClient(const std::string& agent_id) override;
  Result<std::shared_ptr<InformerLister>> GetInformerClient(const std::string& agent_id,
                                                            const kube::GroupVersionResource& gvr) override;

  void SetInformer(const std::string& agent_id, const kube::GroupVersionResource& gvr,
                   std::shared_ptr<InformerLister> lister);
  void SetSharedClient(const std::string& agent_id, std::shared_ptr<kclient::SharedClient> client);
  // Both look-ups of the agent fail with `err` (as a client manager that cannot make the
  // agent's informer manager).
  void FailAgent(const std::string& agent_id, Error err);

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::shared_ptr<InformerLister>>> informers_;
  std::map<std::string, std::shared_ptr<kclient::SharedClient>> shared_;
  std::map<std::string, Error> failures_;
};

// An agent manager over a fixed list of agents (handed out in the order given) and a client
// manager.
class FakeManager final : public Manager {
 public:
  FakeManager(std::vector<std::string> agent_ids, std::shared_ptr<ClientManager> client_manager);

  std::vector<models::AgentInfo> GetAllAgents() override;
  std::shared_ptr<ClientManager> GetClientManager() override { return client_manager_; }

  void SetAgents(std::vector<std::string> agent_ids);

 private:
  std::mutex mu_;
  std::vector<std::string> agent_ids_;
  std::shared_ptr<ClientManager> client_manager_;
};

// A shared client whose every request goes to `transport` (a kube::testing::FakeTransport, say).
std::shared_ptr<kclient::SharedClient> SharedClientOver(std::shared_ptr<kube::Transport> transport);

// A generic object of this kind, named and labelled as given (cluster-scoped when ns is empty).
kube::ObjectPtr MakeObject(const std::string& api_version, const std::string& kind, const std::string& ns,
                           const std::string& name, const std::map<std::string, std::string>& labels = {});
// The same, converted into the typed form of `kind`.
kube::ObjectPtr MakeTypedObject(const kube::KindInfo& kind, const std::string& ns, const std::string& name,
                                const std::map<std::string, std::string>& labels = {});

}  // namespace velka::resource::testing
