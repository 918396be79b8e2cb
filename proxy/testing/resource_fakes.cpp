#include "proxy/testing/resource_fakes.h"

#include <cstdlib>

#include "kubernetes/client/lister/extended_lister.h"
#include "kubernetes/client/shared/shared_client.h"
#include "kubernetes/kube/labels.h"
#include "shared/base/json.h"

namespace velka::resource::testing {

FakeInformerLister::FakeInformerLister(std::vector<kube::ObjectPtr> objects, bool synced)
    : objects_(std::move(objects)), synced_(synced) {}

bool FakeInformerLister::HasSynced() const {
  std::lock_guard lock(mu_);
  return synced_;
}

Result<ListGenericResult> FakeInformerLister::ListResources(const Context&, const ListOptions& opts) {
  std::lock_guard lock(mu_);
  // Recorded before anything can fail, so failed calls also show up in Calls() and count towards
  // fail_after_.
  calls_.push_back(opts);
  if (error_ && calls_.size() > fail_after_) return Fail(*error_);
  auto selector = kube::ParseSelector(opts.LabelSelector);
  if (!selector) return Fail(selector.error());
  std::vector<kube::ObjectPtr> matching;
  for (const auto& obj : objects_) {
    // An empty namespace in the options selects objects of every namespace.
    if (!opts.Namespace.empty() && obj->Namespace() != opts.Namespace) continue;
    if (!selector->Matches(obj->Labels())) continue;
    matching.push_back(obj);
  }
  // Paging comes after filtering, so the limit and the continue offset count matching objects
  // only. A caller must repeat the same namespace and selector for its token to point at the right
  // place.
  auto page = kclient::Paginate(std::move(matching), opts.Continue, opts.Limit);
  return ListGenericResult{std::move(page.Items), std::move(page.Continue)};
}

void FakeInformerLister::SetSynced(bool synced) {
  std::lock_guard lock(mu_);
  synced_ = synced;
}

void FakeInformerLister::FailWith(Error err, size_t after) {
  std::lock_guard lock(mu_);
  error_ = std::move(err);
  // Counted from the calls already made: after 2 calls, FailWith(err, 1) stores 3, so call 3 goes
  // through and call 4 fails because 4 > 3.
  fail_after_ = calls_.size() + after;
}

std::vector<ListOptions> FakeInformerLister::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Result<std::shared_ptr<kclient::SharedClient>> FakeClientManager::GetSharedClient(const std::string& agent_id) {
  std::lock_guard lock(mu_);
  if (auto f = failures_.find(agent_id); f != failures_.end()) return Fail(f->second);
  auto it = shared_.find(agent_id);
  // An agent without a shared client is a success holding a null pointer, not an error, so callers
  // must check both.
  if (it == shared_.end()) return std::shared_ptr<kclient::SharedClient>();
  return it->second;
}

Result<std::shared_ptr<InformerLister>> FakeClientManager::GetInformerClient(const std::string& agent_id,
                                                                             const kube::GroupVersionResource& gvr) {
  std::lock_guard lock(mu_);
  if (auto f = failures_.find(agent_id); f != failures_.end()) return Fail(f->second);
  auto agent = informers_.find(agent_id);
  if (agent != informers_.end()) {
    if (auto it = agent->second.find(gvr.String()); it != agent->second.end()) return it->second;
  }
  // Reached both for an unknown agent and for a known agent without this resource; the two give
  // the same error.
  return Fail(Errorf("unsupported GVR: {}", gvr.String()));
}

void FakeClientManager::SetInformer(const std::string& agent_id, const kube::GroupVersionResource& gvr,
                                    std::shared_ptr<InformerLister> lister) {
  std::lock_guard lock(mu_);
  informers_[agent_id][gvr.String()] = std::move(lister);
}

void FakeClientManager::SetSharedClient(const std::string& agent_id, std::shared_ptr<kclient::SharedClient> client) {
  std::lock_guard lock(mu_);
  shared_[agent_id] = std::move(client);
}

void FakeClientManager::FailAgent(const std::string& agent_id, Error err) {
  std::lock_guard lock(mu_);
  // A later error replaces the earlier one. Failures are looked up before any client, so they also
  // hide clients already set for the agent.
  failures_.insert_or_assign(agent_id, std::move(err));
}

FakeManager::FakeManager(std::vector<std::string> agent_ids, std::shared_ptr<ClientManager> client_manager)
    : agent_ids_(std::move(agent_ids)), client_manager_(std::move(client_manager)) {}

std::vector<models::AgentInfo> FakeManager::GetAllAgents() {
  std::lock_guard lock(mu_);
  std::vector<models::AgentInfo> out;
  for (const auto& id : agent_ids_) {
    models::AgentInfo info;
    info.AgentID = id;
    info.Name = id;
    out.push_back(std::move(info));
  }
  return out;
}

void FakeManager::SetAgents(std::vector<std::string> agent_ids) {
  std::lock_guard lock(mu_);
  agent_ids_ = std::move(agent_ids);
}

std::shared_ptr<kclient::SharedClient> SharedClientOver(std::shared_ptr<kube::Transport> transport) {
  kube::RestConfig config;
  config.host = "http://localhost:00000";
  config.transport = std::move(transport);
  auto client = kclient::NewClient(&config);
  if (!client) std::abort();
  return *client;
}

kube::ObjectPtr MakeObject(const std::string& api_version, const std::string& kind, const std::string& ns,
                           const std::string& name, const std::map<std::string, std::string>& labels) {
  Json metadata = Json::object();
  metadata["name"] = name;
  // Empty namespace and labels are left out of the metadata altogether instead of being written as
  // empty values.
  if (!ns.empty()) metadata["namespace"] = ns;
  if (!labels.empty()) {
    Json l = Json::object();
    for (const auto& [k, v] : labels) l[k] = v;
    metadata["labels"] = std::move(l);
  }
  Json doc = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", std::move(metadata)}};
  auto obj = kube::Object::FromJson(std::move(doc));
  if (!obj) std::abort();
  return *obj;
}

kube::ObjectPtr MakeTypedObject(const kube::KindInfo& kind, const std::string& ns, const std::string& name,
                                const std::map<std::string, std::string>& labels) {
  auto typed = kube::ToTyped(MakeObject(kind.gvk.APIVersion(), kind.gvk.kind, ns, name, labels), kind);
  if (!typed) std::abort();
  return *typed;
}

}  // namespace velka::resource::testing
