#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "kubernetes/client/informer/factory.h"
#include "kubernetes/client/transport/kube_transport.h"
#include "kubernetes/client/watch/watch_manager.h"
#include "kubernetes/kube/schema.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/logger/logger.h"

namespace velka::channel {
class Channel;
class MessageSubscriber;
}
namespace velka::kvstore {
class Driver;
}
namespace velka::exec {
class Executor;
}
namespace velka::kclient {
class ChannelAdapter;
class ConnectionManager;
class InformerClient;
class SharedCache;
class SharedClient;
class SharedInformerFactory;
class Store;
}  // namespace velka::kclient

// Per-agent stacks of the tunnelled Kubernetes client.
namespace velka::agentclient {

// "informer factory not ready": no stack stands (before the first build, after a failed
// rebuild, during a rebuild and after Shutdown).
const Error& ErrInformerFactoryNotReady();

// Settings of an informer manager's stacks; the defaults are the production ones, tests shorten
// the waits.
struct InformerManagerOptions {
  // The informer factory of every stack.
  kclient::FactoryOptions factory{};
  // The watch manager of every stack.
  kclient::WatchManagerConfig watch_config{};
  kclient::WatchManagerHooks watch_hooks{};
  // The tunnel transport of every stack.
  transport::KubeTransportOptions transport{};
  // Runs every stack's watch streams and timers: the process's executor for agent-side work.
  // Unset: the manager runs a small one of its own, stopped with it.
  std::shared_ptr<exec::Executor> executor{};
};

// Owns one agent's tunnelled Kubernetes client stack: the channel adapter and the persistent
// store for the manager's whole life; transport, shared client, watch manager, informer factory,
// shared cache, connection flag and informer clients per build. Every SetConnectionActive(true)
// builds the stack anew over the adapter's current channel. Rebuilds are not serialised here:
// callers run them one at a time per agent (the agent manager's stack work, or at start, before
// any stream).
class InformerManager {
 public:
  ~InformerManager();
  InformerManager(const InformerManager&) = delete;
  InformerManager& operator=(const InformerManager&) = delete;

  const std::string& AgentID() const { return agent_id_; }

  // Tears the current stack down and builds a new one, bringing back the informer clients of
  // the old one (their failures joined into the result; the stack stands all the same).
  Status Reinitialize();
  // The client of the resource type that answers now: the current stack's, made (and its
  // informer registered) on first use; while it has not synced yet after a rebuild, the synced
  // client of the stack before. ErrInformerFactoryNotReady while no stack stands and no earlier
  // client can answer.
  Result<std::shared_ptr<kclient::InformerClient>> GetInformerClient(const std::string& group,
                                                                    const std::string& version,
                                                                    const std::string& resource);
  // The client of the resource type that answers now (as GetInformerClient) if one was made
  // already; never makes one.
  std::shared_ptr<kclient::InformerClient> FindInformerClient(const kube::GroupVersionResource& gvr) const;
  // The current stack's shared client; null while no stack stands.
  std::shared_ptr<kclient::SharedClient> GetSharedClient() const;
  // Whether a stack stands over a channel whose requests complete without a waiting thread.
  bool AnswersWithoutWaiting() const;
  // The current factory; null while no stack stands.
  std::shared_ptr<kclient::SharedInformerFactory> GetInformerFactory() const;
  // Whether a change to an active connection rebuilds the stack (true from creation).
  void SetReinitializeOnReconnect(bool enabled);
  // Hands the agent's channel (or none) to the adapter. The channel's end lowers the connection
  // flag at once (ChannelEnded), before the stack's own subscriptions end.
  void SetChannel(std::shared_ptr<channel::Channel> ch);
  // Remembers the connection state and sets the stack's connection flag; true rebuilds the
  // stack first (when re-initialisation on reconnect is on).
  void SetConnectionActive(bool active);
  // The channel `ch` has ended: when the stack still runs on it, the connection flag goes down
  // (and stays down for a stack built before the next SetConnectionActive(true)).
  void ChannelEnded(const std::shared_ptr<channel::Channel>& ch);
  // Waits until every informer of the current factory has synced, the time-out passes or `ctx`
  // ends; true when all synced (also when there are none). ErrInformerFactoryNotReady without
  // a factory. Holds no lock while it waits. Once all synced, the earlier stacks' clients go.
  Result<bool> WaitForCacheSync(std::chrono::nanoseconds timeout, const Context& ctx = Context::Background());
  // Stops the current stack; the manager is not used for new work afterwards.
  void Shutdown();

  // The connection flag of the current stack (null while none stands); for tests.
  std::shared_ptr<kclient::ConnectionManager> ConnectionFlag() const;

 private:
  friend Result<std::shared_ptr<InformerManager>> NewInformerManager(std::string, std::shared_ptr<channel::Channel>,
                                                                     std::shared_ptr<kvstore::Driver>,
                                                                     InformerManagerOptions);
  InformerManager(std::string agent_id, std::shared_ptr<kclient::ChannelAdapter> adapter,
                  std::shared_ptr<kvstore::Driver> driver, InformerManagerOptions opts);

  // One built stack; the fields the rebuild swaps in and out together.
  struct Stack {
    std::shared_ptr<kclient::SharedInformerFactory> factory;
    Context factory_ctx = Context::Background();
    Context::CancelFunc factory_cancel;
    std::shared_ptr<kclient::ConnectionManager> connection_manager;
    std::shared_ptr<kclient::SharedClient> shared_client;
    std::shared_ptr<kclient::WatchManager> watch_manager;
    // Keeps the transport's subscriptions alive as long as the stack.
    std::shared_ptr<transport::KubeTransport> transport;
  };

  // The rebuild; holds the lock only while it takes the old stack out and puts the new one in.
  Status unsafeReinitializeStack();
  // The cached client of `gvr`, or a new one; whether it was made now. The caller holds mu_
  // for writing.
  Result<std::pair<std::shared_ptr<kclient::InformerClient>, bool>> unsafeGetOrCreateInformerClient(
      const kube::GroupVersionResource& gvr);
  // The client that answers for `key`: the current one once it synced (or when no earlier one
  // can stand in), else the earlier synced one; null when neither exists. The caller holds mu_.
  std::shared_ptr<kclient::InformerClient> unsafeAnswering(const std::string& key) const;
  // Stops a stack taken out of the manager (without the lock).
  static void TearDown(Stack& stack, bool lower_flag);
  // Listens for the end of `ch` (none when null) instead of the channel watched before.
  void WatchLink(const std::shared_ptr<channel::Channel>& ch);

  const std::string agent_id_;
  const std::shared_ptr<kvstore::Driver> kv_driver_;
  const std::shared_ptr<kclient::ChannelAdapter> channel_adapter_;
  const InformerManagerOptions opts_;
  const logger::ExtendedLogger log_;
  // The options' executor, or the manager's own (then `owns_executor_`).
  const std::shared_ptr<exec::Executor> executor_;
  const bool owns_executor_;

  mutable std::shared_mutex mu_;
  Stack stack_;
  std::shared_ptr<kclient::Store> shared_store_;
  std::map<std::string, std::pair<kube::GroupVersionResource, std::shared_ptr<kclient::InformerClient>>>
      informer_clients_;
  // The synced clients of earlier stacks, by the key of informer_clients_: they answer from
  // memory while a rebuild runs and until the new stack's client of the same type has synced,
  // so a reconnect never leaves a cache that could answer without one.
  std::map<std::string, std::shared_ptr<kclient::InformerClient>> serving_;
  bool reinitialize_on_reconnect_ = true;
  bool desired_connection_active_ = false;
  bool shut_down_ = false;

  // The end of the channel set last, heard through a subscription of its own (see SetChannel).
  struct LinkEnd {
    Context ctx;
    Context::Registration on_cancel;
  };
  std::mutex link_mu_;
  std::shared_ptr<channel::Channel> watched_channel_;
  std::shared_ptr<channel::MessageSubscriber> link_watch_;
  // Declared last, so gone first: its callback has returned before anything it uses goes.
  std::optional<LinkEnd> link_end_;
};

// A manager for the agent with a first stack built at once (its connection flag inactive even
// when a channel is given). Fails with "failed to initialize informer stack for agent %s: %w".
Result<std::shared_ptr<InformerManager>> NewInformerManager(std::string agent_id, std::shared_ptr<channel::Channel> ch,
                                                            std::shared_ptr<kvstore::Driver> driver,
                                                            InformerManagerOptions opts = {});

}  // namespace velka::agentclient
