#pragma once

#include <span>
#include <string_view>

#include "kubernetes/kube/schema.h"

// The kinds of Kubernetes object the system serves to its clients: one row per kind, read by
// every layer that needs to know how a kind is named, where it is read from and how its items
// are typed.
namespace velka::resources {

struct ResourceType {
  // The short lower-case key clients name the kind by ("pod", "cluster", "cloudsecret").
  std::string_view key;
  // Group, version, kind, list kind, REST resource and the typed form of its items.
  const kube::KindInfo& (*info)();
  // Listed live through the agent rather than from the agent's cache.
  bool live = false;
  // An informer cache can be kept for it on the proxy.
  bool cached = false;
  // Offered to clients as a resource type (watch filters, type lists).
  bool offered = true;

  const kube::KindInfo& Info() const { return info(); }
  kube::GroupVersionKind GVK() const { return Info().gvk; }
  kube::GroupVersionResource GVR() const { return Info().GVR(); }
  kube::GroupVersionKind ListGVK() const { return Info().ListGVK(); }
};

// Every row, in the order clients are offered the keys; a kind found by its group, version
// and kind name is the first row that matches (a core Secret reads as "cloudsecret").
std::span<const ResourceType> All();
// The row of a key (exact, case-sensitive); nullptr outside the table.
const ResourceType* ByKey(std::string_view key);
// The first row with this resource that can be cached; nullptr when none can.
const ResourceType* CachedByGVR(const kube::GroupVersionResource& gvr);
// The kinds each agent's cache holds from the start, in the order they are started.
std::span<const ResourceType* const> StartupCached();

}  // namespace velka::resources
