#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/json.h"

// Which Secrets of a namespace clients may read and which of their data keys: the
// exposure-registry ConfigMaps that declare them, the labels and annotations that mark them,
// and the redaction every exposed Secret passes before it leaves the proxy. Objects are the
// Kubernetes JSON documents of core v1 Secrets and ConfigMaps.
namespace velka::expose {

// Label of a ConfigMap that makes it an exposure-registry entry ("true").
inline constexpr std::string_view LabelExposeRegistry = "agent.quillmesh/expose-registry";
// Label of an exposed Secret ("true").
inline constexpr std::string_view LabelExpose = "agent.quillmesh/expose";
// Annotation of a Secret: the data keys it exposes, joined by ",".
inline constexpr std::string_view AnnotationExposeKeys = "agent.quillmesh/expose-keys";
// Annotation of a Secret: the user name of the registry entry that exposes it.
inline constexpr std::string_view AnnotationExposeUsername = "agent.quillmesh/expose-username";
// Annotation of a Secret: the owner of the registry entry that exposes it.
inline constexpr std::string_view AnnotationExposeOwner = "agent.quillmesh/expose-owner";
// Label of a cloud secret: its cloud type.
inline constexpr std::string_view LabelSecretType = "agent.quillmesh/secret-type";
// Annotation in which the Kubernetes client records the last applied manifest (data included).
inline constexpr std::string_view AnnotationLastApplied = "kubectl.kubernetes.io/last-applied-configuration";

// The data keys of a registry ConfigMap.
inline constexpr std::string_view RegistryKeySecretName = "secretName";
inline constexpr std::string_view RegistryKeyKeys = "keys";
inline constexpr std::string_view RegistryKeyUsername = "username";
inline constexpr std::string_view RegistryKeyOwner = "owner";

// One parsed exposure-registry ConfigMap: a Secret of the ConfigMap's namespace and the data
// keys of it that clients may read.
struct RegistryEntry {
  std::string SecretName;
  std::vector<std::string> Keys;
  std::string Username;  // may be empty
  std::string Owner;
  std::string Namespace;  // the ConfigMap's own

  friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};

// Reads and validates a registry ConfigMap; a null one fails with "registry configmap is nil",
// an invalid one with "registry configmap <namespace>/<name>: <what is wrong>".
Result<RegistryEntry> ParseRegistryEntry(const Json* config_map);

// The entry's required fields, checked in the order secret name, keys, owner, namespace.
Status validateEntry(std::string_view secret_name, const std::vector<std::string>& keys, std::string_view username,
                     std::string_view owner, std::string_view ns);

// The keys of a comma-separated list, each trimmed, empty ones dropped; order and repeats kept.
std::vector<std::string> parseKeys(std::string_view text);

// The allow list of a Secret: parseKeys of its expose-keys annotation, empty when it has none.
std::vector<std::string> Keys(const Json& secret);

// Reduces a Secret in place to what may leave the proxy: `data` holds only the keys of its
// allow list (and is left out when none is left), `stringData`, the managed fields and the
// last-applied annotation are removed. Everything else stays.
void Redact(Json& secret);

}  // namespace velka::expose
