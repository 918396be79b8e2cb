#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "kubernetes/crd/client/clientset.h"
#include "kubernetes/kube/clients.h"
#include "kubernetes/kube/rest.h"
#include "shared/base/error.h"

namespace velka::kclient {

// Every Kubernetes client of one agent stack, all over one REST configuration (whose
// transport is the agent's tunnel). Only the group versions this system calls are offered.
class SharedClient {
 public:
  virtual ~SharedClient() = default;

  virtual std::shared_ptr<const crd::client::Clientset> AgentClientset() const = 0;
  virtual const kube::AppsV1Client& AppsV1() const = 0;
  virtual const kube::BatchV1Client& BatchV1() const = 0;
  virtual const kube::CoreV1Client& CoreV1() const = 0;
  virtual const kube::DiscoveryClient& Discovery() const = 0;
  virtual std::shared_ptr<const kube::DynamicClient> Dynamic() const = 0;
  // Marks the client done and raises its stop signal, once; the sub-clients stay usable.
  virtual void Shutdown() = 0;
  virtual const kube::StorageV1Client& StorageV1() const = 0;

  // Raised by the first Shutdown.
  virtual std::stop_token StopSignal() const = 0;
};

// Builds, in this order, the standard typed clients, the dynamic client, the discovery client
// and the custom-resource clientset from `config` (which must be given).
Result<std::shared_ptr<SharedClient>> NewClient(const kube::RestConfig* config);

}  // namespace velka::kclient
