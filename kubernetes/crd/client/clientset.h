#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kubernetes/crd/client/kinds.h"
#include "kubernetes/kube/clients.h"
#include "kubernetes/kube/ratelimit.h"
#include "kubernetes/kube/rest.h"

// The clientset of the custom kinds of agent.quillmesh/v1alpha1: typed clients over a REST
// configuration (in the proxy, one agent's tunnel).
namespace velka::crd::client {

// A REST configuration with its client-side request rate (QPS, Burst or a limiter of its own).
struct Config {
  kube::RestConfig rest;
  float qps = 0;
  int burst = 0;
  std::shared_ptr<kube::RateLimiter> rate_limiter;
};

// Query options of create, update and patch calls.
struct WriteOptions {
  std::vector<std::string> dry_run;
  std::string field_manager;
};

// The body of delete calls (a v1 DeleteOptions).
struct DeleteOptions {
  std::optional<int64_t> grace_period_seconds;
  std::string propagation_policy;
  std::vector<std::string> dry_run;

  kube::Json ToJson() const;
};

// How a patch body is to be read; gives the request's content type.
enum class PatchType { kJSON, kMerge, kStrategicMerge, kApply };
std::string_view PatchContentType(PatchType type);

// The nine REST operations of one custom kind in one namespace ("" for all namespaces).
class CustomResourceClient : public kube::TypedClient {
 public:
  using TypedClient::TypedClient;

  Result<kube::ObjectPtr> Create(const Context& ctx, const kube::Object& obj, const WriteOptions& opts = {}) const;
  Status Delete(const Context& ctx, std::string_view name, const DeleteOptions& opts = {}) const;
  Status DeleteCollection(const Context& ctx, const DeleteOptions& opts, const kube::ListOptions& list_opts) const;
  // Get, List and Watch come from TypedClient.
  Result<kube::ObjectPtr> Patch(const Context& ctx, std::string_view name, PatchType type, std::string data,
                                const WriteOptions& opts = {}, std::string_view subresource = "") const;
  Result<kube::ObjectPtr> Update(const Context& ctx, const kube::Object& obj, const WriteOptions& opts = {}) const;
  Result<kube::ObjectPtr> UpdateStatus(const Context& ctx, const kube::Object& obj,
                                       const WriteOptions& opts = {}) const;

 private:
  Result<kube::ObjectPtr> Put(const Context& ctx, const kube::Object& obj, const WriteOptions& opts,
                              std::string_view subresource) const;
};

using AppBundleInterface = CustomResourceClient;
using ClusterChangeRequestInterface = CustomResourceClient;
using ConfigVersionInterface = CustomResourceClient;
using DatabaseBackupScheduleInterface = CustomResourceClient;
using DatabaseBackupInterface = CustomResourceClient;
using DatabaseClusterInterface = CustomResourceClient;
using DatabaseOperatorInterface = CustomResourceClient;

// The typed client of the group version: one getter per kind, each making a new typed client.
class AgentV1alpha1Client {
 public:
  // Applies the group's defaults to a copy of `config` and builds its REST client over `http_client`.
  static Result<std::shared_ptr<const AgentV1alpha1Client>> NewForConfigAndClient(
      kube::RestConfig config, std::shared_ptr<kube::Transport> http_client);

  AppBundleInterface AppBundles(std::string ns) const;
  ClusterChangeRequestInterface ClusterChangeRequests(std::string ns) const;
  ConfigVersionInterface ConfigVersions(std::string ns) const;
  DatabaseBackupScheduleInterface DatabaseBackupSchedules(std::string ns) const;
  DatabaseBackupInterface DatabaseBackups(std::string ns) const;
  DatabaseClusterInterface DatabaseClusters(std::string ns) const;
  DatabaseOperatorInterface DatabaseOperators(std::string ns) const;
  const std::shared_ptr<const kube::RestClient>& RESTClient() const { return rest_; }

 private:
  explicit AgentV1alpha1Client(std::shared_ptr<const kube::RestClient> rest) : rest_(std::move(rest)) {}
  std::shared_ptr<const kube::RestClient> rest_;
};
using AgentV1alpha1Interface = AgentV1alpha1Client;

// Sets the group version agent.quillmesh/v1alpha1, the api path "/apis" and, when empty, the
// default user agent.
void setConfigDefaults(kube::RestConfig& config);

// The clientset: the typed client of the group and a discovery client.
class Clientset {
 public:
  // Copies the configuration (the caller's is never changed), defaults its user agent and
  // builds over its transport.
  static Result<std::shared_ptr<const Clientset>> NewForConfig(const Config& config);
  static Result<std::shared_ptr<const Clientset>> NewForConfig(const kube::RestConfig& config);
  // As NewForConfig over the given transport. Without a limiter and with QPS above 0, Burst must
  // be above 0 and a token bucket of QPS and Burst limits every request.
  static Result<std::shared_ptr<const Clientset>> NewForConfigAndClient(const Config& config,
                                                                        std::shared_ptr<kube::Transport> http_client);

  const AgentV1alpha1Interface& AgentV1alpha1() const { return *agent_; }
  const kube::DiscoveryClient& Discovery() const { return discovery_; }
  // The limiter every request passes, or null.
  const std::shared_ptr<kube::RateLimiter>& RateLimiter() const { return limiter_; }

 private:
  Clientset(std::shared_ptr<const AgentV1alpha1Client> agent, kube::DiscoveryClient discovery,
            std::shared_ptr<kube::RateLimiter> limiter)
      : agent_(std::move(agent)), discovery_(std::move(discovery)), limiter_(std::move(limiter)) {}
  std::shared_ptr<const AgentV1alpha1Client> agent_;
  kube::DiscoveryClient discovery_;
  std::shared_ptr<kube::RateLimiter> limiter_;
};

}  // namespace velka::crd::client
