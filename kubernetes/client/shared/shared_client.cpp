/*
 * Builds the Kubernetes clients of one agent from a single REST configuration and hands them out
 * behind one object. NewClient makes them one after another and returns at the first failure, so a
 * caller gets either a complete set or an error. The typed getters forward to the standard
 * clientset, while the others return what the object holds itself. The stop signal is separate
 * from the clients: raising it closes none of them.
 */
#include "kubernetes/client/shared/shared_client.h"

#include <fmt/format.h>

namespace velka::kclient {

namespace {

class client final : public SharedClient {
 public:
  client(std::shared_ptr<const kube::Clientset> clientset, std::shared_ptr<const kube::DynamicClient> dynamic,
         kube::DiscoveryClient discovery, std::shared_ptr<const crd::client::Clientset> agent)
      : clientset_(std::move(clientset)),
        dynamic_(std::move(dynamic)),
        discovery_(std::move(discovery)),
        agent_(std::move(agent)) {}

  std::shared_ptr<const crd::client::Clientset> AgentClientset() const override { return agent_; }
  const kube::AppsV1Client& AppsV1() const override { return clientset_->AppsV1(); }
  const kube::BatchV1Client& BatchV1() const override { return clientset_->BatchV1(); }
  const kube::CoreV1Client& CoreV1() const override { return clientset_->CoreV1(); }
  // The reference points into this object, so the caller must keep the client alive while using
  // it.
  const kube::DiscoveryClient& Discovery() const override { return discovery_; }
  std::shared_ptr<const kube::DynamicClient> Dynamic() const override { return dynamic_; }
  const kube::StorageV1Client& StorageV1() const override { return clientset_->StorageV1(); }

  void Shutdown() override {
    // The lock makes the test and the change of done_ one step. request_stop runs registered
    // callbacks on this thread with the lock held, so a callback must not call Shutdown.
    std::unique_lock lk(done_mu_);
    if (done_) return;
    stop_.request_stop();
    done_ = true;
  }

  std::stop_token StopSignal() const override { return stop_.get_token(); }

 private:
  std::shared_ptr<const kube::Clientset> clientset_;
  std::shared_ptr<const kube::DynamicClient> dynamic_;
  kube::DiscoveryClient discovery_;
  std::shared_ptr<const crd::client::Clientset> agent_;

  std::shared_mutex done_mu_;
  bool done_ = false;
  std::stop_source stop_;
};

}  // namespace

Result<std::shared_ptr<SharedClient>> NewClient(const kube::RestConfig* config) {
  if (config == nullptr) return Fail("RestConfig cannot be nil");
  // Each failure keeps only its cause's text.
  auto clientset = kube::Clientset::NewForConfig(*config);
  if (!clientset) return Fail(fmt::format("failed to create kubernetes client: {}", clientset.error().Message()));
  auto dynamic = kube::DynamicClient::NewForConfig(*config);
  if (!dynamic) return Fail(fmt::format("failed to create dynamic client: {}", dynamic.error().Message()));
  // A copy, because the agent clientset below still needs the caller's configuration unchanged.
  // Clearing the path and group version leaves the discovery client tied to no single API group.
  kube::RestConfig disc = *config;
  disc.api_path.clear();
  disc.group_version = {};
  auto discovery = kube::RestClient::New(std::move(disc));
  if (!discovery) return Fail(fmt::format("failed to create discovery client: {}", discovery.error().Message()));
  auto agent = crd::client::Clientset::NewForConfig(*config);
  if (!agent) return Fail(fmt::format("failed to create agent clientset: {}", agent.error().Message()));
  return std::shared_ptr<SharedClient>(std::make_shared<client>(std::move(*clientset), std::move(*dynamic),
                                                                kube::DiscoveryClient(std::move(*discovery)),
                                                                std::move(*agent)));
}

}  // namespace velka::kclient
