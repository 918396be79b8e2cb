#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kubernetes/kube/rest.h"
#include "kubernetes/kube/schema.h"
#include "kubernetes/kube/watch.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/queue.h"

namespace velka::exec {
class Executor;
}  // namespace velka::exec

namespace velka::kclient {

class SharedClient;
class ConnectionManager;

// The queue on which a subscriber receives the events of a shared watch stream. The subscriber
// owns it and closes it when it goes away; the stream then drops the subscriber.
using WatchEventQueue = BoundedQueue<kube::WatchEvent>;

// How the streams of a watch manager retry.
struct WatchManagerConfig {
  // Failed starts in a row that a stream tolerates before it gives up.
  int MaxRetries = 100;
  // First pause before a retry; doubles per failed start up to BackoffMax.
  std::chrono::nanoseconds BackoffBase = std::chrono::milliseconds(500);
  std::chrono::nanoseconds BackoffMax = std::chrono::seconds(5);
  // Not read by the watch manager.
  std::chrono::nanoseconds ResyncPeriod{0};
  // Not read by the watch manager.
  bool RetryOnError = true;
  // Every stream that ends or fails ends with a synthetic 410 Gone event instead of restarting.
  bool ForceRelistOnFailure = false;
};

// Shares one long-lived watch per resource type and namespace of one agent among subscribers.
class WatchManager {
 public:
  virtual ~WatchManager() = default;

  // Stops every stream and waits until none runs any more; StartWatch fails from then on.
  virtual Status Shutdown() = 0;
  // Joins the stream of (gvr, ns) with `queue`, or starts it with `ctx` and `opts`. Returns
  // before any event flows; a failure to open the watch shows only in the stream's retries.
  // Fails only once the manager is stopped ("watch manager is stopped").
  virtual Status StartWatch(const Context& ctx, const kube::GroupVersionResource& gvr, const std::string& ns,
                            const kube::ListOptions& opts, std::shared_ptr<WatchEventQueue> queue) = 0;
  // Cancels the stream of (gvr, ns), if any, and forgets it.
  virtual Status StopWatch(const kube::GroupVersionResource& gvr, const std::string& ns) = 0;
};

// Ways to observe and speed up a watch manager (tests); the defaults are the production ones.
struct WatchManagerHooks {
  // How long a stream's back-off timer really waits for a pause of `d`. Unset: `d`.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds d)> pause;
  // Called when a failed stream starts waiting for the connection, with the stream key.
  std::function<void(const std::string& key)> on_connection_wait;
  // Called as a stream's last act, with the stream key.
  std::function<void(const std::string& key)> on_stream_exit;
};

// A watch manager over the agent's client and connection flag, with the default configuration
// when none is given; its streams run on `executor` as callbacks and timers. Fails with "client
// cannot be nil" / "connectionManager cannot be nil" / "executor cannot be nil". Starts nothing.
Result<std::shared_ptr<WatchManager>> NewWatchManager(std::shared_ptr<SharedClient> client,
                                                      std::shared_ptr<ConnectionManager> connection_manager,
                                                      std::optional<WatchManagerConfig> config,
                                                      WatchManagerHooks hooks,
                                                      std::shared_ptr<exec::Executor> executor);

// The key of a stream: "group/version/resource/namespace".
std::string StreamKey(const kube::GroupVersionResource& gvr, const std::string& ns);

// The pause after `retry_count` failed starts in a row: BackoffBase * 2^retry_count, capped.
std::chrono::nanoseconds CalculateBackoff(const WatchManagerConfig& config, int retry_count);

// The ERROR event with a 410 Gone Status that makes subscribers list again.
kube::WatchEvent CreateGoneErrorEvent(const kube::GroupVersionResource& gvr, const std::string& ns,
                                      const std::string& cause);

}  // namespace velka::kclient
