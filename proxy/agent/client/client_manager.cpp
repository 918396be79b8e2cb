/*
 * Keeps one informer stack and one list client per agent, builds them on demand and tears the
 * stacks down at the end. At startup the stored agents' stacks are built and their caches awaited;
 * when an agent connects, its stack gets the channel and a resync loop retries until the caches
 * have synced, and a disconnect stops that loop before the channel is taken away. mutex_ guards
 * the stacks and clients, resync_mutex_ the loop tables, and each loop has a lock of its own. Slow
 * work such as building, waiting and shutting down stacks runs outside these manager-wide locks.
 */
#include "proxy/agent/client/client_manager.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "kubernetes/client/informer/agent_list_client.h"
#include "kubernetes/client/informer/informer_client.h"
#include "kubernetes/client/shared/shared_client.h"
#include "kubernetes/kube/clients.h"
#include "kubernetes/kube/informer.h"
#include "kubernetes/kube/object.h"
#include "kubernetes/kube/rest.h"
#include "kubernetes/resources/registry.h"
#include "proxy/agent/client/pending/registry.h"
#include "proxy/repository/repository.h"
#include "shared/channel/channel.h"
#include "shared/executor/executor.h"

namespace velka::agentclient {

namespace {

constexpr std::string_view kLoggerName = "proxy.agent.client.client_manager";
constexpr std::string_view kListClientLoggerName = "proxy.agent.client.watch_client";

// Agent stacks built, waited for or shut down at once: hundreds of stored agents start and stop
// in seconds, without a thread per agent.
constexpr size_t kConcurrentStacks = 48;

// How often a resync attempt looks at the caches while it waits for them.
constexpr std::chrono::milliseconds kSyncLookInterval{100};

// Whether every informer of the factory has synced, looked at once and without logs.
bool AllSynced(kclient::SharedInformerFactory& factory) {
  // One context, cancelled when first used and shared by later calls: a wait on it has no time
  // left and reports the state as it stands.
  static const Context ended = [] {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    return ctx;
  }();
  auto states = factory.WaitForCacheSync(ended);
  // Also true for an empty map, so a factory without informers counts as synced.
  return std::all_of(states.begin(), states.end(), [](const auto& state) { return state.second; });
}

// Runs fn(i) for every i below n on at most `limit` threads at once; returns when all are done.
void ForEachBounded(size_t n, size_t limit, const std::function<void(size_t)>& fn) {
  // Workers draw the next index from this counter, so each index is handled once and a slow item
  // holds up just the worker that drew it.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  const size_t threads = std::min(n, limit);
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  // Starts at 1 because the calling thread is a worker too: 100 items with a limit of 48 give 47
  // new threads plus the caller. The pool is declared after the counter and the lambda, so its
  // threads are joined before those are destroyed.
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  if (threads > 0) worker();
}

// The agent manager's cluster reads over one agent's shared client.
class SharedClientReader final : public manager::ClusterReader {
 public:
  explicit SharedClientReader(std::shared_ptr<kclient::SharedClient> client) : client_(std::move(client)) {}

  Result<std::string> GetPodLogs(const Context& ctx, const std::string& ns, const std::string& pod,
                                 const manager::PodLogOptions& options) override {
    return client_->CoreV1().Pods(ns).GetLogs(pod, ToKubePodLogOptions(options)).DoRaw(ctx);
  }

  Result<nlohmann::ordered_json> GetObject(const Context& ctx, const std::string& group, const std::string& version,
                                           const std::string& resource, const std::string& ns,
                                           const std::string& name) override {
    auto obj = client_->Dynamic()->Resource({group, version, resource}).Namespace(ns).Get(ctx, name);
    if (!obj) return Fail(obj.error());
    return (*obj)->Doc();
  }

 private:
  // A share of the client, so a reader handed out earlier still has its client object after the
  // manager has dropped the agent's stack.
  std::shared_ptr<kclient::SharedClient> client_;
};

}  // namespace

const std::vector<kube::GroupVersionResource>& DefaultResourceTypes() {
  // Built on the first call and kept; the order is the start order of the registry, from which
  // InitializeInformers takes its kinds.
  static const std::vector<kube::GroupVersionResource> kTypes = [] {
    std::vector<kube::GroupVersionResource> types;
    for (const resources::ResourceType* row : resources::StartupCached()) types.push_back(row->GVR());
    return types;
  }();
  return kTypes;
}

// An executor passed in the informer options is shared and stays the caller's; without one the
// manager makes its own and remembers that it has to stop it. Both decisions read opts_, since the
// parameter has been moved from by then.
ClientManager::ClientManager(manager::ChannelLookup get_channel, std::shared_ptr<kvstore::Driver> driver,
                             std::shared_ptr<pending::PendingRegistry> pending_registry, AgentLookup is_stored,
                             ClientManagerOptions opts)
    : get_channel_(std::move(get_channel)),
      kv_driver_(std::move(driver)),
      pending_registry_(std::move(pending_registry)),
      is_stored_(std::move(is_stored)),
      opts_(std::move(opts)),
      log_(logger::GetLogger(kLoggerName)),
      executor_(opts_.informer.executor ? opts_.informer.executor : std::make_shared<exec::Executor>(1)),
      owns_executor_(!opts_.informer.executor) {}

// Loops and stacks go first, while the executor still runs: a resync step that is just retiring
// its loop has to finish before the wait in there can end.
ClientManager::~ClientManager() {
  StopSharedFactories();
  if (owns_executor_) executor_->Stop();
}

std::shared_ptr<ClientManager> NewClientManager(manager::ChannelLookup get_channel,
                                                std::shared_ptr<kvstore::Driver> driver,
                                                std::shared_ptr<pending::PendingRegistry> pending_registry,
                                                AgentLookup is_stored, ClientManagerOptions opts) {
  return std::shared_ptr<ClientManager>(new ClientManager(std::move(get_channel), std::move(driver),
                                                          std::move(pending_registry), std::move(is_stored),
                                                          std::move(opts)));
}

// The repository is captured by the lambda and lives as long as the lookup. Each call reads the
// record again, so an agent added or deleted later is seen; a missing collection counts as not
// stored.
AgentLookup StoredAgentLookup(std::shared_ptr<storage::RecordStorage> storage) {
  auto repo = repository::New(std::move(storage));
  return [repo](const std::string& agent_id) {
    auto agents = repo->Collection(repository::AgentRecords);
    return agents != nullptr && agents->Get(agent_id).has_value();
  };
}

manager::ClientManagerFactory NewClientManagerFactory(std::shared_ptr<storage::RecordStorage> storage,
                                                      ClientManagerOptions opts) {
  // Made once and copied into the factory, so managers created by repeated calls use the same
  // storage lookup and equal options.
  AgentLookup is_stored = StoredAgentLookup(std::move(storage));
  return [is_stored, opts](manager::ChannelLookup get_channel, std::shared_ptr<kvstore::Driver> driver,
                           std::shared_ptr<pending::Registry> registry) -> std::shared_ptr<manager::ClientManagerInterface> {
    return NewClientManager(std::move(get_channel), std::move(driver), std::move(registry), is_stored, opts);
  };
}

// ---- informer managers ----

Result<std::shared_ptr<InformerManager>> ClientManager::GetInformerManager(const std::string& agent_id) {
  {
    std::shared_lock lk(mutex_);
    if (auto it = agent_clients_.find(agent_id); it != agent_clients_.end()) return it->second;
  }
  // Only stored agents get a stack: any other id would grow threads and buckets without bound.
  // The look-up reads the record storage, so it runs before the write lock is taken.
  if (!is_stored_ || !is_stored_(agent_id)) {
    return Fail(Wrap(Errorf("agent {} not found", agent_id), "failed to create new agent client"));
  }
  // The stack is built outside the lock, so stacks of different agents build at once; callers
  // asking for the same agent meanwhile wait for that one build.
  std::promise<Result<std::shared_ptr<InformerManager>>> promise;
  {
    std::unique_lock lk(mutex_);
    // Looks again under the write lock: another thread may have finished or begun the same build
    // since the first look.
    if (auto it = agent_clients_.find(agent_id); it != agent_clients_.end()) return it->second;
    if (auto it = creating_.find(agent_id); it != creating_.end()) {
      // The future is copied before the unlock, as the builder erases the entry. Waiting with the
      // lock held would deadlock, because the builder needs it to publish the stack.
      auto building = it->second;
      lk.unlock();
      return building.get();
    }
    creating_.emplace(agent_id, promise.get_future().share());
  }
  // A missing channel does not stop the build: a stored agent that is not connected gets its stack
  // too, and SetAgentConnected hands in the channel later.
  std::shared_ptr<channel::Channel> ch = get_channel_ ? get_channel_(agent_id) : nullptr;
  auto created = NewInformerManager(agent_id, std::move(ch), kv_driver_, opts_.informer);
  Result<std::shared_ptr<InformerManager>> out =
      created ? Result<std::shared_ptr<InformerManager>>(*created)
              : Result<std::shared_ptr<InformerManager>>(Fail(Wrap(created.error(), "failed to create new agent client")));
  {
    std::unique_lock lk(mutex_);
    // The marker goes and the stack appears under one lock, so no caller can find neither and
    // start a second build. After a failure nothing is kept, and the next call tries afresh.
    creating_.erase(agent_id);
    if (out) agent_clients_[agent_id] = *out;
  }
  // Waiters receive this very result, a failure included.
  promise.set_value(out);
  if (out) log_.Debug("Created new agent client", "agentID", agent_id);
  return out;
}

Result<std::shared_ptr<kclient::InformerClient>> ClientManager::GetInformerClient(const std::string& agent_id,
                                                                                 const std::string& group,
                                                                                 const std::string& version,
                                                                                 const std::string& resource) {
  // May build the whole stack as a side effect, unlike CacheReady, which looks at what exists
  // already.
  auto mgr = GetInformerManager(agent_id);
  if (!mgr) return Fail(mgr.error());
  return (*mgr)->GetInformerClient(group, version, resource);
}

bool ClientManager::LiveListsWithoutWaiting(const std::string& agent_id) const {
  std::shared_ptr<InformerManager> mgr;
  {
    // Only looks the stack up: asking must neither build one nor wait for a build in progress, so
    // an agent without a stack gives false.
    std::shared_lock lk(mutex_);
    auto it = agent_clients_.find(agent_id);
    if (it == agent_clients_.end()) return false;
    mgr = it->second;
  }
  return mgr != nullptr && mgr->AnswersWithoutWaiting();
}

bool ClientManager::CacheReady(const std::string& agent_id, const std::string& group, const std::string& version,
                               const std::string& resource) const {
  std::shared_ptr<InformerManager> mgr;
  {
    std::shared_lock lk(mutex_);
    auto it = agent_clients_.find(agent_id);
    if (it == agent_clients_.end()) return false;
    mgr = it->second;
  }
  if (mgr == nullptr) return false;
  // Finds an existing client without creating it. Each missing link, from stack to client to
  // informer, reads as not ready, as does an informer that has not synced yet.
  auto client = mgr->FindInformerClient(kube::GroupVersionResource{group, version, resource});
  if (client == nullptr) return false;
  const auto& informer = client->Informer();
  return informer != nullptr && informer->HasSynced();
}

Result<std::shared_ptr<manager::ClusterReader>> ClientManager::GetSharedClient(const std::string& agent_id) {
  auto mgr = GetInformerManager(agent_id);
  if (!mgr) return Fail(mgr.error());
  auto client = (*mgr)->GetSharedClient();
  // A stack without a shared client is not an error: the result succeeds and holds a null pointer,
  // so callers must check both.
  if (!client) return std::shared_ptr<manager::ClusterReader>();
  return std::make_shared<SharedClientReader>(std::move(client));
}

void ClientManager::InitializeInformers(const std::vector<std::string>& agent_ids) {
  // The stacks are built, and their caches read from the store, for many agents at once.
  std::vector<std::shared_ptr<InformerManager>> managers(agent_ids.size());
  // Each worker writes just its own slot of the presized vector, so the slots need no lock, and
  // they are read after all workers are done.
  ForEachBounded(agent_ids.size(), kConcurrentStacks, [&](size_t i) {
    const std::string& agent_id = agent_ids[i];
    auto log = log_.WithValues("agentID", agent_id);
    auto mgr = GetInformerManager(agent_id);
    if (!mgr) {
      log.Error("Failed to initialize agent client", "error", mgr.error());
      return;
    }
    for (const auto& gvr : DefaultResourceTypes()) {
      log.Debug("Initializing informer for GVR", "gvr", gvr.String());
      // A kind that fails is logged and the remaining kinds are still started; the agent counts as
      // initialized all the same.
      if (auto client = (*mgr)->GetInformerClient(gvr.group, gvr.version, gvr.resource); !client) {
        log.Error("Failed to initialize shared client", "gvr", gvr.String(), "error", client.error());
      }
    }
    managers[i] = *mgr;
  });
  // Runs when the builds are over and before the waits for the caches; agents whose stack failed
  // keep their pending entries.
  for (size_t i = 0; i < agent_ids.size(); ++i) {
    if (managers[i]) clearPending(agent_ids[i]);
  }
  ForEachBounded(agent_ids.size(), kConcurrentStacks, [&](size_t i) {
    if (!managers[i]) return;
    auto log = log_.WithValues("agentID", agent_ids[i]);
    log.Info("Waiting for initial cache sync from store");
    // The timeout applies to each agent separately: with 100 agents and 48 waiting at a time,
    // waits that all run out take three rounds of it. A timeout is logged and does not stop the
    // startup.
    auto synced = managers[i]->WaitForCacheSync(opts_.initial_sync_timeout);
    if (!synced) {
      log.Error("Error waiting for cache sync", "error", synced.error());
    } else if (*synced) {
      log.Info("Initial cache sync complete");
    } else {
      log.Error("Cache sync timed out or failed");
    }
  });
}

void ClientManager::clearPending(const std::string& agent_id) {
  if (pending_registry_) pending_registry_->ClearAgent(agent_id);
}

// ---- list clients ----

Result<std::shared_ptr<kclient::AgentListClient>> ClientManager::GetOrCreateClient(const std::string& agent_id) {
  {
    std::shared_lock lk(mutex_);
    if (auto it = clients_.find(agent_id); it != clients_.end()) return it->second;
  }
  std::unique_lock lk(mutex_);
  // The second look keeps two threads that both missed above from creating two clients.
  if (auto it = clients_.find(agent_id); it != clients_.end()) return it->second;
  // get_channel_ runs under the write lock here, so it must not call back into a method that takes
  // mutex_.
  std::shared_ptr<channel::Channel> ch = get_channel_ ? get_channel_(agent_id) : nullptr;
  if (!ch) return Fail(Errorf("agent {} not connected", agent_id));
  auto client = kclient::NewAgentListClient(agent_id, std::move(ch), logger::GetLogger(kListClientLoggerName));
  // The client was made with the channel of this moment and is returned until RemoveClient drops
  // it, so a reconnected agent needs that call before it gets a client on its new channel.
  clients_[agent_id] = client;
  return client;
}

void ClientManager::RemoveClient(const std::string& agent_id) {
  std::unique_lock lk(mutex_);
  clients_.erase(agent_id);
}

// ---- connection changes ----

void ClientManager::SetAgentConnected(const std::string& agent_id) {
  auto log = log_.WithValues("agentID", agent_id);
  log.Info("Setting agent connected");
  // Builds the stack when the agent has none yet, so a first connection works without
  // InitializeInformers.
  auto mgr = GetInformerManager(agent_id);
  if (!mgr) {
    log.Error("Cannot set agent connected, failed to get agent client", "error", mgr.error());
    return;
  }
  // Asked for again after the build, which can take long enough for the agent to drop; without a
  // channel the stack's state is left as it was.
  std::shared_ptr<channel::Channel> ch = get_channel_ ? get_channel_(agent_id) : nullptr;
  if (!ch) {
    log.Error("Cannot set agent connected, channel not found");
    return;
  }
  (*mgr)->SetChannel(std::move(ch));
  (*mgr)->SetConnectionActive(true);
  // Last, so that the first look at the caches finds the channel set and the connection active.
  startCacheResync(agent_id, *mgr);
}

void ClientManager::SetAgentDisconnected(const std::string& agent_id) {
  auto log = log_.WithValues("agentID", agent_id);
  std::shared_ptr<InformerManager> mgr;
  {
    std::shared_lock lk(mutex_);
    // Does not build: a stack made just to be marked disconnected would serve nobody.
    if (auto it = agent_clients_.find(agent_id); it != agent_clients_.end()) mgr = it->second;
  }
  if (!mgr) {
    log.Info("No agent client found for disconnected agent, nothing to do");
    return;
  }
  // Waits for a step that is running, so the loop looks at no caches while the channel is being
  // taken away. The stack itself stays in the map for the next connection.
  stopCacheResync(agent_id);
  mgr->SetChannel(nullptr);
  mgr->SetConnectionActive(false);
  log.Info("Set agent to disconnected state");
}

// ---- cache resync ----

// One agent's resync loop. Its steps run on its strand, one timer after the other; the lock is
// held by each step while it runs, so a stop from outside waits for a running step and no step
// starts after it.
struct ClientManager::ResyncLoop {
  ResyncLoop(std::string id, std::shared_ptr<InformerManager> mgr, uint64_t gen, logger::ExtendedLogger l,
             std::shared_ptr<exec::Strand> s, std::chrono::nanoseconds first_pause)
      : agent_id(std::move(id)),
        manager(std::move(mgr)),
        generation(gen),
        log(std::move(l)),
        strand(std::move(s)),
        pause(first_pause) {}

  const std::string agent_id;
  const std::shared_ptr<InformerManager> manager;
  // Unique across agents and counting up, so logs and the exit callback can tell a loop from its
  // successor for the same agent.
  const uint64_t generation;
  const logger::ExtendedLogger log;
  const std::shared_ptr<exec::Strand> strand;

  // Guards the fields below. It is released before retireResyncLoop, so it is not held together
  // with resync_mutex_ and the two need no order between them.
  std::mutex mu;
  // Set once, under the lock; whoever sets it retires the loop, which makes that happen exactly
  // once.
  bool ended = false;
  // Inside an attempt (not in a pause between two).
  bool in_attempt = false;
  std::shared_ptr<exec::Timer> timer;
  std::chrono::steady_clock::time_point deadline;
  int attempt = 1;
  // The pause to take after the next failed attempt; it grows from one attempt to the next.
  std::chrono::nanoseconds pause;
  bool retried = false;
};

void ClientManager::startCacheResync(const std::string& agent_id, std::shared_ptr<InformerManager> manager) {
  std::shared_ptr<ResyncLoop> loop;
  std::shared_ptr<ResyncLoop> superseded;
  {
    std::lock_guard lk(resync_mutex_);
    const uint64_t generation = ++resync_counter_;
    loop = std::make_shared<ResyncLoop>(agent_id, std::move(manager), generation,
                                        log_.WithValues("agentID", agent_id, "generation", generation),
                                        executor_->MakeStrand(), opts_.resync_first_pause);
    // For an agent without a loop the map access first inserts null, so nothing is superseded. An
    // older loop leaves this table now but stays in resync_running_ until it is retired.
    superseded = std::exchange(resync_current_[agent_id], loop);
    resync_running_.emplace(generation, loop);
  }
  // Outside resync_mutex_, because stopping waits for the old loop's step and then takes that
  // mutex to retire it.
  if (superseded) stopResyncLoop(superseded);
  // With no delay the step is posted to the strand: the caller does not wait for the caches, and
  // the timer field is not touched without the loop's lock.
  scheduleResyncStep(loop, std::chrono::nanoseconds::zero(), ResyncStep::kStart);
}

void ClientManager::scheduleResyncStep(const std::shared_ptr<ResyncLoop>& loop, std::chrono::nanoseconds delay,
                                       ResyncStep step) {
  // Queued work holds the loop weakly: `resync_running_` keeps it alive until it ends, and work
  // dropped with a stopped executor keeps nothing.
  std::weak_ptr<ResyncLoop> weak = loop;
  auto run = [this, weak, step] {
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock lk(self->mu);
    // A stopped loop's queued steps touch nothing of the manager, which may be gone.
    if (self->ended) return;
    runResyncStep(self, step, lk);
  };
  if (delay <= std::chrono::nanoseconds::zero()) {
    loop->strand->Post(std::move(run));
  } else {
    // The timer is kept so that a stop can cancel it; delayed steps must therefore be scheduled
    // with the loop's lock held.
    loop->timer = loop->strand->After(delay, std::move(run));
  }
}

// Called with the loop's lock held through lk. It either schedules exactly one next step or ends
// the loop, in which case it returns with the lock released.
void ClientManager::runResyncStep(const std::shared_ptr<ResyncLoop>& loop, ResyncStep step,
                                  std::unique_lock<std::mutex>& lk) {
  loop->timer.reset();
  const auto now = std::chrono::steady_clock::now();
  if (step == ResyncStep::kStart) loop->log.Info("Cache syncing with live data");
  // A start or a new attempt sets a fresh deadline, while a repeated look keeps the one of its
  // attempt.
  if (step != ResyncStep::kLook) {
    loop->in_attempt = true;
    loop->deadline = now + opts_.resync_attempt_timeout;
  }
  // Until the attempt's time runs out the caches are looked at again and again; without a
  // factory the attempt fails at once.
  auto factory = loop->manager->GetInformerFactory();
  if (factory && now < loop->deadline && !AllSynced(*factory)) {
    // The last look falls on the deadline: with 30 ms left, the next one comes after 30 ms instead
    // of 100.
    scheduleResyncStep(loop, std::min<std::chrono::nanoseconds>(kSyncLookInterval, loop->deadline - now),
                       ResyncStep::kLook);
    return;
  }
  loop->in_attempt = false;
  if (finishResyncAttempt(*loop)) {
    loop->ended = true;
    // Retiring takes resync_mutex_ and runs the exit callback, neither of which may happen under
    // the loop's lock.
    lk.unlock();
    retireResyncLoop(loop);
    return;
  }
  const std::chrono::nanoseconds pause = loop->pause;
  ++loop->attempt;
  // Doubles up to the maximum: a first pause of 1 s with a maximum of 5 s gives 1, 2, 4, 5, 5 s. A
  // first pause above the maximum is kept as it is.
  if (loop->pause < opts_.resync_max_pause) loop->pause = std::min(loop->pause * 2, opts_.resync_max_pause);
  loop->retried = true;
  // The option can replace the computed pause. It is called with the loop's lock held, so it must
  // not connect or disconnect this agent, which would wait for that lock.
  const auto wait = opts_.resync_pause ? opts_.resync_pause(loop->agent_id, pause) : pause;
  // At least 1 ns, so that even a zero pause goes through the timer.
  scheduleResyncStep(loop, std::max(wait, std::chrono::nanoseconds(1)), ResyncStep::kAttempt);
}

// Closes one attempt, with the loop's lock held by the caller, and returns true only when the
// caches have synced. It serves both an attempt that ran its course and one cut short by a stop,
// which has set ended beforehand.
bool ClientManager::finishResyncAttempt(ResyncLoop& loop) {
  // One look with the informer manager's own logs, as a wait whose time ran out now.
  auto synced = loop.manager->WaitForCacheSync(std::chrono::nanoseconds::zero());
  std::optional<Error> err;
  if (!synced) {
    err = synced.error();
    loop.log.Debug("Cache sync attempt failed", "attempt", loop.attempt, "error", *err);
  } else if (*synced) {
    if (loop.retried) {
      loop.log.Info("Cache synced with live data after retrying; this agent's cached resources are served again",
                    "attempts", loop.attempt);
    } else {
      loop.log.Info("Cache synced with live data");
    }
    return true;
  } else {
    loop.log.Debug("Cache sync attempt timed out", "attempt", loop.attempt);
  }
  // A stop that cut the attempt short ends the loop without a warning.
  if (loop.ended) return false;
  // Warns after the first attempt only; later failures appear at debug level, so a long outage
  // leaves one warning and, once it is over, the line about the retries.
  if (loop.attempt == 1) {
    if (err) {
      loop.log.Warn(
          "Cache not synced for agent; retrying in the background. Informer-backed lists for this agent report "
          "unavailable until it succeeds",
          "error", *err);
    } else {
      loop.log.Warn(
          "Cache not synced for agent; retrying in the background. Informer-backed lists for this agent report "
          "unavailable until it succeeds");
    }
  }
  return false;
}

void ClientManager::stopResyncLoop(const std::shared_ptr<ResyncLoop>& loop) {
  {
    // Blocks while a step runs. For the same reason a loop must not be stopped from within its own
    // step.
    std::lock_guard lk(loop->mu);
    // The loop ended by itself: the step that ended it retires it.
    if (loop->ended) return;
    loop->ended = true;
    // A step that has already left the timer for the strand cannot be recalled, but it finds ended
    // set and returns.
    if (loop->timer) loop->timer->Cancel();
    loop->timer.reset();
    // An attempt cut short still reports what it found, as a wait cut short by its context did.
    if (loop->in_attempt) (void)finishResyncAttempt(*loop);
  }
  retireResyncLoop(loop);
}

void ClientManager::retireResyncLoop(const std::shared_ptr<ResyncLoop>& loop) {
  {
    std::lock_guard lk(resync_mutex_);
    // Compares the loop itself, since a newer one may hold the agent's place by now and must stay.
    if (auto it = resync_current_.find(loop->agent_id); it != resync_current_.end() && it->second == loop) {
      resync_current_.erase(it);
    }
  }
  // No lock is held here, so the callback may ask for generations and loop counts. It must not
  // call StopSharedFactories, which would wait for this very loop to leave resync_running_.
  if (opts_.on_resync_exit) opts_.on_resync_exit(loop->agent_id, loop->generation);
  // Last: whoever waits for the loops to end may destroy the manager once this is gone.
  std::lock_guard lk(resync_mutex_);
  resync_running_.erase(loop->generation);
  // Notified with the lock still held: the waiter cannot return and destroy the condition variable
  // before this call is over.
  resync_retired_.notify_all();
}

void ClientManager::stopCacheResync(const std::string& agent_id) {
  std::shared_ptr<ResyncLoop> loop;
  {
    std::lock_guard lk(resync_mutex_);
    if (auto it = resync_current_.find(agent_id); it != resync_current_.end()) {
      // Taken out of the table first, so the agent has no current loop from here on, even while
      // the stop still waits for a step.
      loop = std::move(it->second);
      resync_current_.erase(it);
    }
  }
  if (loop) stopResyncLoop(loop);
}

void ClientManager::stopAllResyncLoops() {
  std::vector<std::shared_ptr<ResyncLoop>> loops;
  {
    std::lock_guard lk(resync_mutex_);
    resync_current_.clear();
    // Taken from the running table because it also holds superseded loops that are still being
    // stopped. A loop started after this copy is not stopped here, so no agent may connect during
    // a shutdown.
    for (const auto& [generation, loop] : resync_running_) loops.push_back(loop);
  }
  for (const auto& loop : loops) stopResyncLoop(loop);
  // A loop that ended by itself meanwhile is still being retired by its last step.
  std::unique_lock lk(resync_mutex_);
  resync_retired_.wait(lk, [&] { return resync_running_.empty(); });
}

// Gives nullopt as well once the agent's loop has synced and retired, not just when none was
// started.
std::optional<uint64_t> ClientManager::ResyncGeneration(const std::string& agent_id) const {
  std::lock_guard lk(resync_mutex_);
  if (auto it = resync_current_.find(agent_id); it != resync_current_.end()) return it->second->generation;
  return std::nullopt;
}

// Counts superseded loops until they are retired, so it can briefly exceed the number of agents
// being resynced.
size_t ClientManager::ResyncLoops() const {
  std::lock_guard lk(resync_mutex_);
  return resync_running_.size();
}

// ---- shutdown ----

void ClientManager::StopSharedFactories() {
  // Resync loops are stopped and joined first, so none outlives the stacks it waits on.
  stopAllResyncLoops();
  std::map<std::string, std::shared_ptr<InformerManager>> detached;
  {
    std::unique_lock lk(mutex_);
    // Empties the map under the lock and shuts the stacks down outside it, so lookups are not held
    // up. A second call, such as the destructor's after an explicit stop, finds nothing left to
    // do.
    detached.swap(agent_clients_);
  }
  // Copied into a vector because the workers address the stacks by index.
  std::vector<std::pair<std::string, std::shared_ptr<InformerManager>>> stacks(detached.begin(), detached.end());
  ForEachBounded(stacks.size(), kConcurrentStacks, [&](size_t i) {
    log_.Info("Shutting down agent client", "agentID", stacks[i].first);
    stacks[i].second->Shutdown();
  });
}

// Copies field by field, so an option added to either struct needs a line here to reach the log
// request that GetPodLogs sends.
kube::PodLogOptions ToKubePodLogOptions(const manager::PodLogOptions& options) {
  kube::PodLogOptions k;
  k.container = options.Container;
  k.follow = options.Follow;
  k.previous = options.Previous;
  k.since_seconds = options.SinceSeconds;
  k.since_time = options.SinceTime;
  k.timestamps = options.Timestamps;
  k.tail_lines = options.TailLines;
  k.limit_bytes = options.LimitBytes;
  k.insecure_skip_tls_verify_backend = options.InsecureSkipTLSVerifyBackend;
  return k;
}

}  // namespace velka::agentclient
