#include "proxy/agent/client/pending/registry.h"

#include <condition_variable>

#include <fmt/format.h>

#include "kubernetes/kube/labels.h"
#include "kubernetes/operator/intent/intent.h"
#include "shared/crd/meta/unstructured.h"

namespace velka::pending {

namespace {

constexpr std::string_view kRegistrySource = "registry";

// The registry whose sweep runs on this thread, if any.
thread_local const Registry* t_sweeping = nullptr;

// t + d, held at the clock's end instead of overflowing.
Registry::Clock::time_point AddSaturating(Registry::Clock::time_point t, Duration d) {
  auto room = Registry::Clock::time_point::max() - t;
  if (d >= room) return Registry::Clock::time_point::max();
  return t + std::chrono::duration_cast<Registry::Clock::duration>(d);
}

// metadata.labels as texts; a null value reads as "". Missing labels, labels that are not an
// object, or any value that is not a text give no labels at all.
kube::Labels ReadLabels(const Json& object) {
  const Json* labels = crd::meta::NestedField(object, {"metadata", "labels"});
  if (labels == nullptr || !labels->is_object()) return {};
  kube::Labels out;
  for (const auto& [k, v] : labels->items()) {
    if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else if (v.is_null()) {
      out[k] = "";
    } else {
      return {};
    }
  }
  return out;
}

// Stamps the pending labels on the object. Labels that cannot be read are replaced; when
// metadata exists but is not an object, the object is left as it is.
void EnsurePendingMarker(Json& object) {
  kube::Labels labels = ReadLabels(object);
  labels[std::string(kPendingLabel)] = "true";
  labels.try_emplace(std::string(kPendingSourceLabel), kRegistrySource);

  auto meta = object.find("metadata");
  if (meta == object.end()) {
    object["metadata"] = Json::object();
    meta = object.find("metadata");
  }
  if (!meta->is_object()) return;
  Json written = Json::object();
  for (const auto& [k, v] : labels) written[k] = v;
  (*meta)["labels"] = std::move(written);
}

}  // namespace

std::string Key::String() const { return fmt::format("{}|{}|{}|{}", AgentID, ResourceType, Namespace, Name); }

Registry::Registry(Duration ttl, Duration cleanup_interval, std::optional<logger::ExtendedLogger> logger, Hooks hooks)
    : ttl_(ttl > Duration::zero() ? ttl : kDefaultTTL),
      cleanup_interval_(cleanup_interval > Duration::zero() ? cleanup_interval : kDefaultCleanupInterval),
      logger_(std::move(logger)),
      hooks_(std::move(hooks)),
      sweeper_([this](std::stop_token stop) { Sweep(std::move(stop)); }) {}

Registry::~Registry() { Close(); }

void Registry::Close() {
  sweeper_.request_stop();
  // A hook running on the sweep thread may close the registry; that thread cannot join
  // itself and ends on its own once it sees the stop. Any later Close joins it.
  if (t_sweeping == this) return;
  std::lock_guard lock(close_mu_);
  if (sweeper_.joinable()) sweeper_.join();
}

Registry::Clock::time_point Registry::Now() const { return hooks_.now ? hooks_.now() : Clock::now(); }

void Registry::Sweep(std::stop_token stop) {
  t_sweeping = this;
  std::mutex mu;
  std::condition_variable_any wake;
  // The ticker runs on the real clock whatever clock the entries expire by.
  auto next = AddSaturating(Clock::now(), cleanup_interval_);
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      wake.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    PruneExpired();
    if (hooks_.after_sweep) hooks_.after_sweep();
    // Like a ticker, a period that was missed is skipped rather than caught up.
    auto now = Clock::now();
    next = AddSaturating(next, cleanup_interval_);
    if (next <= now) next = AddSaturating(now, cleanup_interval_);
  }
}

void Registry::Upsert(Json* object, Duration ttl, const Key& key) {
  if (object == nullptr || !object->is_object()) return;
  EnsurePendingMarker(*object);
  Entry entry{key, *object, AddSaturating(Now(), ttl > Duration::zero() ? ttl : ttl_)};
  std::string text = key.String();
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(std::move(text), std::move(entry));
}

std::vector<Result> Registry::List(const Query& query) const {
  std::optional<kube::Selector> selector;
  if (!query.LabelSelector.empty()) {
    auto parsed = kube::ParseSelector(query.LabelSelector);
    if (parsed) {
      selector = std::move(*parsed);
    } else if (logger_) {
      logger_->Warn("Pending registry: invalid selector", "selector", query.LabelSelector, "error", parsed.error());
    }
  }

  std::vector<Result> out;
  std::shared_lock lock(mu_);
  const auto now = Now();
  for (const auto& [text, entry] : entries_) {
    if (entry.expires_at < now) continue;
    if (!query.AgentID.empty() && entry.key.AgentID != query.AgentID) continue;
    if (!query.ResourceType.empty() && entry.key.ResourceType != query.ResourceType) continue;
    if (!query.Namespace.empty() && entry.key.Namespace != query.Namespace) continue;
    if (selector && !selector->Matches(ReadLabels(entry.object))) continue;
    out.push_back(Result{entry.key.AgentID, entry.object});
    if (query.Limit > 0 && out.size() >= static_cast<size_t>(query.Limit)) break;
  }
  return out;
}

void Registry::Remove(const Key& key) {
  std::string text = key.String();
  std::unique_lock lock(mu_);
  entries_.erase(text);
}

void Registry::ClearAgent(std::string_view agent_id) {
  if (agent_id.empty()) return;
  std::unique_lock lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.key.AgentID == agent_id; });
}

void Registry::ClearAll() {
  std::unordered_map<std::string, Entry> old;
  {
    std::unique_lock lock(mu_);
    old.swap(entries_);
  }
  // The objects are freed after the lock is released.
}

void Registry::PruneExpired() {
  const auto now = Now();
  std::unique_lock lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires_at < now; });
}

std::unique_ptr<Registry> NewRegistry(Duration ttl, Duration cleanup_interval,
                                      std::optional<logger::ExtendedLogger> logger) {
  return std::make_unique<Registry>(ttl, cleanup_interval, std::move(logger));
}

std::string KeyNamespaceFor(const Json* object) {
  if (object == nullptr) return "";
  if (auto ns = intent::WorkloadNamespaceOfUnstructured(*object)) return *ns;
  return std::string(crd::meta::GetNamespace(*object));
}

}  // namespace velka::pending
