/*
 * Keeps one agent's Kubernetes informers usable across lost and regained connections, with
 * requests tunnelled through the agent's channel and objects cached in a store that is handed from
 * one stack to the next. A rebuild takes the current stack out under mu_, tears it down unlocked,
 * installs a new one and then remakes the informer clients. Until those have synced, lookups are
 * answered by the synced clients of earlier stacks, held in serving_. On a reconnection,
 * SetChannel comes before SetConnectionActive(true), because a channel's end is judged against the
 * adapter's current channel. mu_ guards the stack, the client maps and the flags; link_mu_ guards
 * only the channel watch.
 */
#include "proxy/agent/client/informer_manager.h"

#include <exception>
#include <utility>
#include <vector>

#include "kubernetes/client/adapter/channel_adapter.h"
#include "kubernetes/client/cache/shared_cache.h"
#include "kubernetes/client/connection/connection.h"
#include "kubernetes/client/informer/factory.h"
#include "kubernetes/client/informer/informer_client.h"
#include "kubernetes/client/shared/shared_client.h"
#include "kubernetes/client/store/store.h"
#include "kubernetes/kube/rest.h"
#include "shared/channel/channel.h"
#include "shared/executor/executor.h"

namespace velka::agentclient {

namespace {

constexpr std::string_view kLoggerName = "proxy.agent.client.informer_manager";
// No request ever reaches this host: the tunnel transport carries every request.
constexpr std::string_view kPlaceholderHost = "http://localhost:00000";

// The "informer factory not ready" error joined with the others, one per line.
Error JoinErrors(const std::vector<Error>& errs) {
  // errs must hold at least one error, since front() is read in either case. Messages "a" and "b"
  // give "a\nb"; a single error goes back unchanged, so callers can still recognise it.
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += "\n";
    text += e.Message();
  }
  if (errs.size() == 1) return errs.front();
  return Error(text, errs.front());
}

}  // namespace

const Error& ErrInformerFactoryNotReady() {
  static const Error kErr("informer factory not ready");
  return kErr;
}

// The initialisers read agent_id_ and opts_, not the moved-from parameters, so both members must
// be declared before log_ and executor_. An executor given in the options is shared with the
// caller; one made here belongs to the manager.
InformerManager::InformerManager(std::string agent_id, std::shared_ptr<kclient::ChannelAdapter> adapter,
                                 std::shared_ptr<kvstore::Driver> driver, InformerManagerOptions opts)
    : agent_id_(std::move(agent_id)),
      kv_driver_(std::move(driver)),
      channel_adapter_(std::move(adapter)),
      opts_(std::move(opts)),
      log_(logger::GetLogger(kLoggerName).WithValues("agentID", agent_id_)),
      executor_(opts_.executor ? opts_.executor : std::make_shared<exec::Executor>(2)),
      owns_executor_(!opts_.executor) {}

// The order matters: first the channel watch goes, so ChannelEnded cannot run on a dying object,
// then the stack, and last the executor that the stack's work runs on. An executor from the
// options is left running for its other users.
InformerManager::~InformerManager() {
  // Waits for a channel-end callback that is running; none starts after.
  WatchLink(nullptr);
  Shutdown();
  if (owns_executor_) executor_->Stop();
}

Result<std::shared_ptr<InformerManager>> NewInformerManager(std::string agent_id, std::shared_ptr<channel::Channel> ch,
                                                            std::shared_ptr<kvstore::Driver> driver,
                                                            InformerManagerOptions opts) {
  auto adapter = kclient::NewChannelAdapter(std::move(ch));
  std::shared_ptr<InformerManager> mgr(
      new InformerManager(agent_id, std::move(adapter), std::move(driver), std::move(opts)));
  // The first build goes through the same path as a later one, with nothing to tear down and no
  // clients to bring back. If it fails, mgr is dropped and its destructor cleans up, so the caller
  // gets either a built manager or an error.
  if (auto st = mgr->unsafeReinitializeStack(); !st) {
    return Fail(Wrap(st.error(), fmt::format("failed to initialize informer stack for agent {}", agent_id)));
  }
  return mgr;
}

Status InformerManager::Reinitialize() { return unsafeReinitializeStack(); }

// Stops the users before what they use: the factory's context and informers, then the watches,
// then the client. Each member may be null, so a half-built stack can be passed. Callers must not
// hold mu_ here; lower_flag is false for stacks that were never installed.
void InformerManager::TearDown(Stack& stack, bool lower_flag) {
  if (stack.factory_cancel) stack.factory_cancel();
  if (stack.factory) stack.factory->Shutdown();
  if (stack.watch_manager) (void)stack.watch_manager->Shutdown();
  if (stack.shared_client) stack.shared_client->Shutdown();
  if (lower_flag && stack.connection_manager) stack.connection_manager->SetActive(false);
}

// Takes mu_ itself in short sections, unlike the other unsafe methods, which expect the caller to
// hold it. Calling this with mu_ held would deadlock.
Status InformerManager::unsafeReinitializeStack() {
  // 1. Take the old stack out; from here until the new one is installed there is no factory.
  Stack old;
  std::shared_ptr<kclient::Store> store;
  std::vector<kube::GroupVersionResource> noted;
  bool desired_active = false;
  {
    std::unique_lock lk(mu_);
    if (shut_down_) return Fail(Errorf("informer manager of agent {} is shut down", agent_id_));
    for (const auto& [key, entry] : informer_clients_) {
      noted.push_back(entry.first);
      // A synced client keeps answering from memory until its successor has synced; one that
      // never synced leaves the earlier stand-in in place.
      const auto& informer = entry.second->Informer();
      // Example: client A has synced, so a first rebuild puts it in serving_. If its successor B
      // has not synced by a second rebuild, B is dropped and A stays; had B synced, it would
      // replace A.
      if (informer != nullptr && informer->HasSynced()) serving_[key] = entry.second;
    }
    // Swapping in an empty stack makes the factory null for everyone else, so a lookup during the
    // rebuild gets a client from serving_ or the "not ready" error, never a client on a stack
    // being torn down.
    old = std::exchange(stack_, Stack{});
    store = std::exchange(shared_store_, nullptr);
    informer_clients_.clear();
  }

  // 2. Tear the old stack down without the lock.
  TearDown(old, true);
  old = Stack{};

  log_.Info("Re-initializing informer stack");

  // 4-11. Build the new stack.
  Stack next;
  transport::KubeTransportOptions transport_opts = opts_.transport;
  if (transport_opts.executor.expired()) transport_opts.executor = executor_;
  next.transport = transport::NewKubeTransport(channel_adapter_, transport_opts);
  // The store taken from the previous stack is used again, so the new shared cache sits on the
  // same persisted objects. One is made only when there was none to take over.
  if (!store) {
    auto made = kclient::NewJetStreamStore(kv_driver_, fmt::format("proxy-{}", agent_id_));
    if (!made) return Fail(Wrap(made.error(), "failed to create jetstream store"));
    store = *made;
  }
  auto cache = kclient::NewSharedCache(store);
  {
    // Read after the teardown, which lowered only the old stack's flag. SetConnectionActive(true)
    // records its wish before it rebuilds, so the new flag is already up when the watch manager
    // and the factory receive it.
    std::shared_lock lk(mu_);
    desired_active = desired_connection_active_;
  }
  next.connection_manager = kclient::NewManager();
  next.connection_manager->SetActive(desired_active);

  kube::RestConfig config;
  config.host = std::string(kPlaceholderHost);
  config.content_type = "application/json";
  config.accept_content_types = "application/json";
  config.transport = next.transport;
  auto client = kclient::NewClient(&config);
  if (!client) return Fail(Wrap(client.error(), "failed to create shared client"));
  next.shared_client = *client;

  auto wm = kclient::NewWatchManager(next.shared_client, next.connection_manager, opts_.watch_config,
                                     opts_.watch_hooks, executor_);
  if (!wm) {
    TearDown(next, false);
    return Fail(Wrap(wm.error(), "failed to create watch manager"));
  }
  next.watch_manager = *wm;

  kclient::FactoryOptions factory_opts = opts_.factory;
  if (!factory_opts.executor) factory_opts.executor = executor_;
  {
    // The caches that answer until the new ones have synced: what the refill lists unchanged is
    // kept as the objects they hold.
    std::map<std::string, std::weak_ptr<kube::Indexer>> earlier;
    // Only weak pointers go into the lookup, so the factory does not keep old caches in memory
    // once serving_ lets them go. A resource without an earlier client gets an empty pointer.
    std::shared_lock lk(mu_);
    for (const auto& [key, client] : serving_) {
      if (client && client->Informer()) earlier.emplace(key, client->Informer()->GetIndexer());
    }
    if (!earlier.empty()) {
      factory_opts.earlier = [earlier = std::move(earlier)](const kube::GroupVersionResource& gvr) {
        auto it = earlier.find(gvr.String());
        return it == earlier.end() ? std::weak_ptr<kube::Indexer>() : it->second;
      };
    }
  }
  auto factory = kclient::NewSharedInformerFactoryWithWatchManager(next.shared_client, next.watch_manager, cache,
                                                                   next.connection_manager, std::chrono::seconds(0),
                                                                   factory_opts);
  if (!factory) {
    TearDown(next, false);
    return Fail(Wrap(factory.error(), "failed to create shared informer factory"));
  }
  next.factory = *factory;
  auto [factory_ctx, factory_cancel] = Context::WithCancel(Context::Background());
  next.factory_ctx = factory_ctx;
  next.factory_cancel = factory_cancel;

  // 12. Install it, unless the manager was shut down meanwhile.
  {
    std::unique_lock lk(mu_);
    // Checked again because Shutdown may have run while the lock was free. It found no factory to
    // stop then, so this new stack has to be torn down here. The lock is released first, as the
    // teardown must run without it.
    if (shut_down_) {
      lk.unlock();
      TearDown(next, false);
      return Fail(Errorf("informer manager of agent {} is shut down", agent_id_));
    }
    // The stack is copied, not moved: next still holds its own references, so the factory can be
    // started below without the lock even if another call replaces stack_.
    stack_ = next;
    shared_store_ = store;
  }

  // 13. Start the factory. Its informers run on the executor, so the start returns at once and
  // needs no thread of its own; a fault inside never ends the process.
  log_.Debug("Starting informer factory");
  try {
    next.factory->Start(factory_ctx);
  } catch (const std::exception& e) {
    log_.Error("Informer factory panicked", "error", e.what());
  } catch (...) {
    log_.Error("Informer factory panicked", "error", "unknown fault");
  }
  log_.Debug("Informer factory start returned");

  log_.Info("Started new informer factory for agent");

  // 16. Bring back the informer clients of the old stack.
  std::vector<Error> failures;
  // One failure does not end the loop; the remaining clients are still made and the errors are
  // reported together. The new stack stays installed and started even then. The lock is taken anew
  // for each resource, so lookups can get in between.
  for (const auto& gvr : noted) {
    // Made on the new stack directly: GetInformerClient would hand back the earlier stand-in.
    Result<std::pair<std::shared_ptr<kclient::InformerClient>, bool>> c = Fail(ErrInformerFactoryNotReady());
    {
      std::unique_lock lk(mu_);
      c = unsafeGetOrCreateInformerClient(gvr);
    }
    if (!c) {
      log_.Error("Failed to re-create informer client after stack re-initialization", "gvr", gvr.String(), "error",
                 c.error());
      failures.push_back(c.error());
    }
  }
  if (!failures.empty()) return Fail(JoinErrors(failures));
  return Ok();
}

Result<std::shared_ptr<kclient::InformerClient>> InformerManager::GetInformerClient(const std::string& group,
                                                                                   const std::string& version,
                                                                                   const std::string& resource) {
  kube::GroupVersionResource gvr{group, version, resource};
  const std::string key = gvr.String();
  {
    // The common case needs only the shared lock. The question is asked again under the exclusive
    // lock, because another thread may have made the client between the two.
    std::shared_lock lk(mu_);
    if (auto answering = unsafeAnswering(key)) return answering;
  }
  std::unique_lock lk(mu_);
  if (auto answering = unsafeAnswering(key)) return answering;
  auto got = unsafeGetOrCreateInformerClient(gvr);
  if (!got) {
    if (auto it = serving_.find(key); it != serving_.end()) return it->second;
    return Fail(got.error());
  }
  return got->first;
}

// Needs mu_ held, shared or exclusive. The current client wins if it has synced or if nothing
// earlier exists; otherwise the earlier one answers. With an earlier A and a current B, callers
// get A until B has synced, then B. Null means that neither exists.
std::shared_ptr<kclient::InformerClient> InformerManager::unsafeAnswering(const std::string& key) const {
  auto earlier = serving_.find(key);
  auto it = informer_clients_.find(key);
  if (it == informer_clients_.end()) return earlier == serving_.end() ? nullptr : earlier->second;
  if (earlier == serving_.end()) return it->second.second;
  const auto& informer = it->second.second->Informer();
  if (informer != nullptr && informer->HasSynced()) return it->second.second;
  return earlier->second;
}

// Needs mu_ held exclusively, since it may add to informer_clients_. The bool is true when the
// client was made by this call and false when it was already there. A failed creation leaves no
// entry, so a later call tries again.
Result<std::pair<std::shared_ptr<kclient::InformerClient>, bool>> InformerManager::unsafeGetOrCreateInformerClient(
    const kube::GroupVersionResource& gvr) {
  const std::string key = gvr.String();
  if (auto it = informer_clients_.find(key); it != informer_clients_.end()) {
    return std::make_pair(it->second.second, false);
  }
  if (!stack_.factory) return Fail(ErrInformerFactoryNotReady());
  log_.Debug("Creating informer client", "gvr", key);
  auto client = kclient::NewInformerClient(stack_.factory, gvr);
  if (!client) return Fail(Wrap(client.error(), fmt::format("failed to create shared client for GVR {}", key)));
  informer_clients_[key] = {gvr, *client};
  log_.Info("Created new shared client", "gvr", key);
  return std::make_pair(*client, true);
}

// Makes nothing: a resource that nobody has asked for yields null, and so does one whose client is
// gone with the old stack and had never synced.
std::shared_ptr<kclient::InformerClient> InformerManager::FindInformerClient(
    const kube::GroupVersionResource& gvr) const {
  std::shared_lock lk(mu_);
  return unsafeAnswering(gvr.String());
}

// False while a rebuild has no stack installed, since there is no shared client to send a request
// with. The channel is asked after mu_ has been released.
bool InformerManager::AnswersWithoutWaiting() const {
  if (GetSharedClient() == nullptr) return false;
  auto ch = channel_adapter_->CurrentChannel();
  return ch != nullptr && ch->RepliesWithoutWaiting();
}

// The caller shares ownership, so the client outlives a rebuild in memory, but the rebuild shuts
// it down. Fetch it anew for each use rather than keeping it.
std::shared_ptr<kclient::SharedClient> InformerManager::GetSharedClient() const {
  std::shared_lock lk(mu_);
  return stack_.shared_client;
}

std::shared_ptr<kclient::SharedInformerFactory> InformerManager::GetInformerFactory() const {
  std::shared_lock lk(mu_);
  return stack_.factory;
}

std::shared_ptr<kclient::ConnectionManager> InformerManager::ConnectionFlag() const {
  std::shared_lock lk(mu_);
  return stack_.connection_manager;
}

// Changes nothing at once; the setting is read at the next SetConnectionActive(true).
void InformerManager::SetReinitializeOnReconnect(bool enabled) {
  {
    std::unique_lock lk(mu_);
    reinitialize_on_reconnect_ = enabled;
  }
  log_.Info("Set re-initialize on reconnect behavior", "enabled", enabled);
}

namespace {

// Takes no message; its subscription's end is the word that the channel closed.
class LinkWatch final : public channel::MessageSubscriber {
 public:
  bool HandleMessage(const channel::Message&) override { return false; }
};

}  // namespace

// Replaces the watch on the channel's end; null only removes it. Must not be called with mu_ held:
// dropping the old registration waits for a running callback, and that callback takes mu_ in
// ChannelEnded.
void InformerManager::WatchLink(const std::shared_ptr<channel::Channel>& ch) {
  std::shared_ptr<channel::MessageSubscriber> watch;
  std::optional<LinkEnd> on_end;
  if (ch) {
    watch = std::make_shared<LinkWatch>();
    // The channel keeps only the cancel function: the context lives here.
    Context link = ch->Subscribe(watch);
    // A weak pointer, so that the callback does not keep the channel alive by itself. If the
    // channel is already gone there is nothing left to compare, and the end is ignored.
    std::weak_ptr<channel::Channel> weak = ch;
    auto reg = link.OnCancel([this, weak] {
      if (auto closed = weak.lock()) ChannelEnded(closed);
    });
    on_end.emplace(LinkEnd{std::move(link), std::move(reg)});
  }
  std::shared_ptr<channel::Channel> old_channel;
  std::shared_ptr<channel::MessageSubscriber> old_watch;
  std::optional<LinkEnd> old_end;
  {
    std::lock_guard lk(link_mu_);
    old_channel = std::exchange(watched_channel_, ch);
    old_watch = std::exchange(link_watch_, std::move(watch));
    old_end = std::exchange(link_end_, std::move(on_end));
  }
  // Without locks: dropping the registration waits for its callback when that runs.
  old_end.reset();
  // Comes after the registration is dropped, so that nothing unsubscribing does to the old context
  // can be reported as the channel's end.
  if (old_channel) old_channel->Unsubscribe(old_watch);
}

void InformerManager::SetChannel(std::shared_ptr<channel::Channel> ch) {
  // Watched before the adapter subscribes the stack's handlers, so a closing channel lowers the
  // flag before the stack's watches hear that their link ended and try again.
  WatchLink(ch);
  channel_adapter_->SetChannel(std::move(ch));
  log_.Info("Updated channel for agent");
}

void InformerManager::SetConnectionActive(bool active) {
  bool rebuild = false;
  {
    std::unique_lock lk(mu_);
    rebuild = active && reinitialize_on_reconnect_;
    // Stored under the same lock as the decision to rebuild, and before it, because the rebuild
    // reads this value for its new flag. Lowering the connection never rebuilds. The lock is
    // released before Reinitialize, which takes it again.
    desired_connection_active_ = active;
  }
  if (rebuild) {
    log_.Info("Agent connection is now active, re-initializing informer stack.");
    if (auto st = Reinitialize(); !st) {
      log_.Error("Failed to re-initialize informer stack on connection", "error", st.error());
      return;
    }
  }
  {
    // Sets the flag of whichever stack is installed now, the new one after a rebuild. Without a
    // stack only the stored wish remains.
    std::unique_lock lk(mu_);
    if (stack_.connection_manager) stack_.connection_manager->SetActive(active);
  }
  log_.Info("Set connection status", "active", active, "reinitialized", rebuild);
}

void InformerManager::ChannelEnded(const std::shared_ptr<channel::Channel>& ch) {
  // Under the lock that a reconnection raises the flag with, and after that reconnection has
  // set its channel: the end of an earlier channel never lowers the flag of a later one.
  std::unique_lock lk(mu_);
  if (!ch || channel_adapter_->CurrentChannel() != ch) return;
  // The wish is lowered together with the flag, so a rebuild that starts after this does not come
  // up as connected.
  desired_connection_active_ = false;
  if (stack_.connection_manager) stack_.connection_manager->SetActive(false);
}

// A timeout is no error: it gives false, with the unsynced resources logged. The only failure is a
// missing factory. With no informers there is nothing unsynced, so the result is true.
Result<bool> InformerManager::WaitForCacheSync(std::chrono::nanoseconds timeout, const Context& ctx) {
  std::shared_ptr<kclient::SharedInformerFactory> factory;
  {
    std::shared_lock lk(mu_);
    // The factory is copied so that the wait, which may last the whole timeout, runs without mu_
    // and does not block lookups or a rebuild.
    factory = stack_.factory;
  }
  if (!factory) return Fail(ErrInformerFactoryNotReady());
  auto [wait_ctx, cancel] = Context::WithTimeout(ctx, timeout);
  auto states = factory->WaitForCacheSync(wait_ctx);
  cancel();
  bool all = true;
  for (const auto& [gvr, synced] : states) {
    log_.Debug("Informer sync state", "gvr", gvr.String(), "synced", synced);
    if (!synced) {
      log_.Error("Cache not synced", "gvr", gvr.String());
      all = false;
    }
  }
  if (all) {
    // The current stack answers for everything now: the earlier stacks' memory can go.
    std::unique_lock lk(mu_);
    // If a rebuild replaced the factory during the wait, these states describe the old stack, and
    // serving_ holds the clients that stand in for the new one; clearing it would leave callers
    // with unsynced caches.
    if (stack_.factory == factory) serving_.clear();
  }
  return all;
}

void InformerManager::Shutdown() {
  std::unique_lock lk(mu_);
  // Set before the early return on purpose: during a rebuild the factory is null, and the rebuild
  // finds this flag when it tries to install its stack. It is never reset, so every later rebuild
  // fails.
  shut_down_ = true;
  if (!stack_.factory) return;
  log_.Info("Shutting down agent client");
  if (stack_.factory_cancel) stack_.factory_cancel();
  stack_.factory->Shutdown();
  if (stack_.watch_manager) (void)stack_.watch_manager->Shutdown();
  if (stack_.shared_client) stack_.shared_client->Shutdown();
  // The null factory makes a second call return early and makes new informer clients and cache
  // waits fail as "not ready".
  stack_.factory = nullptr;
}

}  // namespace velka::agentclient
