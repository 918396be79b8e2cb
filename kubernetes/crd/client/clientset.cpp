/*
 * Turns typed calls on custom kinds into REST requests and assembles the clients that send them.
 * Clientset construction registers the kinds, settles the rate limiter, then builds two REST
 * clients over one transport: one bound to the group version, one for discovery. The per-kind
 * getters pair the first of these with a kind and a namespace. Each write then follows one path:
 * pick the verb, scope it by namespace and resource, attach body and options, send, and either
 * decode the reply as that kind or keep only the error.
 */
#include "kubernetes/crd/client/clientset.h"

#include <nlohmann/json.hpp>

#include "shared/base/json.h"
#include "shared/crd/api/v1alpha1/register.h"

namespace velka::crd::client {

// Unset fields are left out, so the server applies its own defaults. The grace period is tested
// for presence, not value: an explicit 0 is still sent as "gracePeriodSeconds": 0, which asks for
// immediate deletion, while nullopt sends no key.
kube::Json DeleteOptions::ToJson() const {
  kube::Json out = kube::Json::object();
  out["kind"] = "DeleteOptions";
  out["apiVersion"] = "v1";
  if (grace_period_seconds) out["gracePeriodSeconds"] = *grace_period_seconds;
  if (!propagation_policy.empty()) out["propagationPolicy"] = propagation_policy;
  if (!dry_run.empty()) out["dryRun"] = dry_run;
  return out;
}

std::string_view PatchContentType(PatchType type) {
  switch (type) {
    case PatchType::kJSON: return "application/json-patch+json";
    case PatchType::kMerge: return "application/merge-patch+json";
    case PatchType::kStrategicMerge: return "application/strategic-merge-patch+json";
    case PatchType::kApply: return "application/apply-patch+yaml";
  }
  // Reached only by a value outside the enumerators, for example one cast from an integer; it is
  // then treated as a merge patch.
  return "application/merge-patch+json";
}

namespace {

// Takes the request by value and hands it back, so callers move theirs in and chain Do on the
// result. Each dry_run entry gets its own Param call; an empty field manager adds no parameter.
kube::Request WithWriteOptions(kube::Request req, const WriteOptions& opts) {
  for (const auto& d : opts.dry_run) req.Param("dryRun", d);
  if (!opts.field_manager.empty()) req.Param("fieldManager", opts.field_manager);
  return req;
}

}  // namespace

Result<kube::ObjectPtr> CustomResourceClient::Create(const Context& ctx, const kube::Object& obj,
                                                     const WriteOptions& opts) const {
  kube::Request req = rest_->Verb("POST");
  // A create posts to the collection, so no name goes into the path; the server reads it from the
  // body.
  req.NamespaceIfScoped(NamespaceName(), Kind().namespaced).Resource(Kind().resource).Body(obj.Text());
  return WithWriteOptions(std::move(req), opts).Do(ctx).Into(&Kind());
}

// Shared by Update and UpdateStatus, which differ only in the subresource. The path name comes
// from the object itself, so obj must already carry the name of the resource to replace.
Result<kube::ObjectPtr> CustomResourceClient::Put(const Context& ctx, const kube::Object& obj,
                                                  const WriteOptions& opts, std::string_view subresource) const {
  kube::Request req = rest_->Verb("PUT");
  req.NamespaceIfScoped(NamespaceName(), Kind().namespaced).Resource(Kind().resource).Name(obj.Name());
  if (!subresource.empty()) req.SubResource(subresource);
  req.Body(obj.Text());
  return WithWriteOptions(std::move(req), opts).Do(ctx).Into(&Kind());
}

Result<kube::ObjectPtr> CustomResourceClient::Update(const Context& ctx, const kube::Object& obj,
                                                     const WriteOptions& opts) const {
  return Put(ctx, obj, opts, "");
}

Result<kube::ObjectPtr> CustomResourceClient::UpdateStatus(const Context& ctx, const kube::Object& obj,
                                                           const WriteOptions& opts) const {
  return Put(ctx, obj, opts, "status");
}

Status CustomResourceClient::Delete(const Context& ctx, std::string_view name, const DeleteOptions& opts) const {
  kube::Request req = rest_->Verb("DELETE");
  req.NamespaceIfScoped(NamespaceName(), Kind().namespaced).Resource(Kind().resource).Name(name);
  // Dry run travels inside this body, not as a query parameter, which is why WithWriteOptions
  // plays no part in deletes.
  req.Body(DumpJson(opts.ToJson()));
  if (auto err = req.Do(ctx).Err()) return Fail(*err);
  return Ok();
}

Status CustomResourceClient::DeleteCollection(const Context& ctx, const DeleteOptions& opts,
                                              const kube::ListOptions& list_opts) const {
  kube::Request req = rest_->Verb("DELETE");
  // With no name in the path, list_opts alone narrows what is deleted: empty options select the
  // whole collection in the client's namespace.
  req.NamespaceIfScoped(NamespaceName(), Kind().namespaced).Resource(Kind().resource).Params(list_opts);
  req.Body(DumpJson(opts.ToJson()));
  if (auto err = req.Do(ctx).Err()) return Fail(*err);
  return Ok();
}

Result<kube::ObjectPtr> CustomResourceClient::Patch(const Context& ctx, std::string_view name, PatchType type,
                                                    std::string data, const WriteOptions& opts,
                                                    std::string_view subresource) const {
  kube::Request req = rest_->Verb("PATCH");
  req.NamespaceIfScoped(NamespaceName(), Kind().namespaced).Resource(Kind().resource).Name(name);
  if (!subresource.empty()) req.SubResource(subresource);
  req.Body(std::move(data));
  // The server chooses how to interpret the body from this header, so data must already be in the
  // format that type names. With kApply, Kubernetes also requires a field manager, which comes
  // from opts.
  req.SetHeader("Content-Type", std::string(PatchContentType(type)));
  return WithWriteOptions(std::move(req), opts).Do(ctx).Into(&Kind());
}

void setConfigDefaults(kube::RestConfig& config) {
  config.group_version = v1alpha1::SchemeGroupVersion();
  config.api_path = "/apis";
  if (config.user_agent.empty()) config.user_agent = kube::DefaultUserAgent();
}

Result<std::shared_ptr<const AgentV1alpha1Client>> AgentV1alpha1Client::NewForConfigAndClient(
    kube::RestConfig config, std::shared_ptr<kube::Transport> http_client) {
  setConfigDefaults(config);
  // Replaces whatever transport the configuration carried; the http_client argument is the one
  // used.
  config.transport = std::move(http_client);
  auto rest = kube::RestClient::New(std::move(config));
  if (!rest) return Fail(rest.error());
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const AgentV1alpha1Client>(new AgentV1alpha1Client(std::move(*rest)));
}

AppBundleInterface AgentV1alpha1Client::AppBundles(std::string ns) const {
  return {rest_, kinds::AppBundle(), std::move(ns)};
}
ClusterChangeRequestInterface AgentV1alpha1Client::ClusterChangeRequests(std::string ns) const {
  return {rest_, kinds::ClusterChangeRequest(), std::move(ns)};
}
ConfigVersionInterface AgentV1alpha1Client::ConfigVersions(std::string ns) const {
  return {rest_, kinds::ConfigVersion(), std::move(ns)};
}
DatabaseBackupScheduleInterface AgentV1alpha1Client::DatabaseBackupSchedules(std::string ns) const {
  return {rest_, kinds::DatabaseBackupSchedule(), std::move(ns)};
}
DatabaseBackupInterface AgentV1alpha1Client::DatabaseBackups(std::string ns) const {
  return {rest_, kinds::DatabaseBackup(), std::move(ns)};
}
DatabaseClusterInterface AgentV1alpha1Client::DatabaseClusters(std::string ns) const {
  return {rest_, kinds::DatabaseCluster(), std::move(ns)};
}
DatabaseOperatorInterface AgentV1alpha1Client::DatabaseOperators(std::string ns) const {
  return {rest_, kinds::DatabaseOperator(), std::move(ns)};
}

Result<std::shared_ptr<const Clientset>> Clientset::NewForConfig(const Config& config) {
  Config copy = config;
  if (copy.rest.user_agent.empty()) copy.rest.user_agent = kube::DefaultUserAgent();
  // Checked here because the transport is taken from the configuration; the overload below
  // receives it as an argument instead.
  if (!copy.rest.transport) return Fail("a transport is required");
  std::shared_ptr<kube::Transport> http_client = copy.rest.transport;
  return NewForConfigAndClient(copy, std::move(http_client));
}

Result<std::shared_ptr<const Clientset>> Clientset::NewForConfig(const kube::RestConfig& config) {
  // Zero QPS and no limiter mean that no rate limiting is added on this path.
  return NewForConfig(Config{config, 0, 0, nullptr});
}

Result<std::shared_ptr<const Clientset>> Clientset::NewForConfigAndClient(
    const Config& config, std::shared_ptr<kube::Transport> http_client) {
  if (auto st = RegisterCustomKinds(); !st) return Fail(st.error());
  Config copy = config;
  // A supplied limiter wins, and QPS and Burst are then ignored. Otherwise QPS 5 with Burst 10
  // builds a bucket, QPS 5 with Burst 0 fails, and QPS 0 with Burst 10 leaves requests unlimited.
  if (!copy.rate_limiter && copy.qps > 0) {
    if (copy.burst <= 0) {
      return Fail("burst is required to be greater than 0 when RateLimiter is not set and QPS is set to greater than 0");
    }
    copy.rate_limiter = std::make_shared<kube::TokenBucketRateLimiter>(copy.qps, copy.burst);
  }
  // Wrapping happens once, before either client is built, so group and discovery requests draw on
  // the same limiter. Wrapping later would let one of them bypass it.
  if (copy.rate_limiter && http_client) {
    http_client = std::make_shared<kube::RateLimitedTransport>(copy.rate_limiter, std::move(http_client));
  }
  // http_client is copied here, not moved, because the discovery client below still needs it.
  auto agent = AgentV1alpha1Client::NewForConfigAndClient(copy.rest, http_client);
  if (!agent) return Fail(agent.error());

  // Starts from copy.rest, which the group defaults never touched since the call above took it by
  // value. Path and group version are cleared because discovery spans API groups instead of
  // addressing one.
  kube::RestConfig disc = copy.rest;
  disc.api_path.clear();
  disc.group_version = {};
  disc.transport = std::move(http_client);
  auto discovery = kube::RestClient::New(std::move(disc));
  if (!discovery) return Fail(discovery.error());
  return std::shared_ptr<const Clientset>(
      new Clientset(std::move(*agent), kube::DiscoveryClient(std::move(*discovery)), copy.rate_limiter));
}

}  // namespace velka::crd::client
