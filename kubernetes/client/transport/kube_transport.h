#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kubernetes/client/transport/types.h"
#include "kubernetes/kube/http.h"
#include "kubernetes/kube/object.h"
#include "kubernetes/kube/watch.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/logger/logger.h"

namespace velka::exec {
class Executor;
class Strand;
class Timer;
}  // namespace velka::exec

// The HTTP transport that carries an agent stack's Kubernetes API calls over the agent's
// message channel: ordinary requests as request/reply messages, watches as tunnelled streams.
namespace velka::transport {

// Settings of a transport; tests shorten the waits.
struct KubeTransportOptions {
  // The context deadline put on every ordinary request (the channel below decides the wait).
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
  // The deadline of the "k8s_watch_stop" send.
  std::chrono::steady_clock::duration stop_timeout = std::chrono::seconds(10);
  // Runs the timers that end a watch at its request's deadline; a watch opened with a deadline
  // and no executor ends only when its request is cancelled or it is stopped. Not owned.
  std::weak_ptr<exec::Executor> executor;
};

// The agent stack's HTTP transport (see the namespace comment). Made with NewKubeTransport;
// subscribes itself to its channel at the first watch.
class KubeTransport final : public kube::Transport,
                            public MessageHandler,
                            public std::enable_shared_from_this<KubeTransport> {
 public:
  ~KubeTransport() override;
  KubeTransport(const KubeTransport&) = delete;
  KubeTransport& operator=(const KubeTransport&) = delete;

  Result<kube::HttpResponse> RoundTrip(const kube::HttpRequest& req) override;
  void RoundTripAsync(const kube::HttpRequest& req, std::function<void(Result<kube::HttpResponse>)> done) override;
  bool PushesWatches() const override { return true; }
  // Sends "k8s_watch_start"; the agent's events for the stream are decoded once, as they
  // arrive, and queued in the returned watcher without ever holding up the agent's link.
  Result<std::unique_ptr<kube::Watcher>> OpenWatch(const kube::HttpRequest& req,
                                                   const kube::WatchDecoding& decoding) override;

  bool HandleMessage(const Message& msg) override;
  std::string Name() const override { return "client.KubeTransport"; }

  // Number of open watch streams.
  size_t ActiveWatchCount() const;
  // Whether the transport holds a live subscription.
  bool Subscribed() const;
  // Events delivered to open watches and not yet taken by their readers.
  size_t QueuedEvents() const;

 private:
  friend std::shared_ptr<KubeTransport> NewKubeTransport(std::shared_ptr<Channel>, KubeTransportOptions);
  KubeTransport(std::shared_ptr<Channel> channel, KubeTransportOptions opts);

  struct TunnelWatch;

  void handleStandardRequest(const kube::HttpRequest& req, std::function<void(Result<kube::HttpResponse>)> done);
  Status stopWatch(const std::string& stream_id);
  // Subscribes unless a subscription stands.
  void ensureSubscribed();
  void handleChannelClose(uint64_t generation);
  logger::ExtendedLogger watchLogger(const std::string& stream_id) const;
  // Stops the watch when its request is cancelled or its deadline passes.
  void watchRequestContext(const Context& ctx, const std::shared_ptr<TunnelWatch>& watch);
  // Ends the watch with an ERROR event telling why an event could not be decoded.
  static void failDecoding(TunnelWatch& watch, std::string_view cause);

  const std::shared_ptr<Channel> channel_;
  const KubeTransportOptions opts_;
  const logger::ExtendedLogger log_;

  // Guards the subscription state and the watch map. Never held while calling out.
  mutable std::mutex mu_;
  bool subscribed_ = false;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, std::shared_ptr<TunnelWatch>> active_watches_;
  // The subscription's context, held so that the link's end reaches the callback below,
  // which ends the watches of the subscription.
  std::optional<Context> subscription_ctx_;
  std::optional<Context::Registration> subscription_end_;
  // Serialises subscribing, which calls out to the channel.
  std::mutex subscribe_mu_;
  std::shared_ptr<exec::Strand> timers_;
};

// A transport over `channel` with no open watch and no subscription.
std::shared_ptr<KubeTransport> NewKubeTransport(std::shared_ptr<Channel> channel, KubeTransportOptions opts = {});

// The watch stream id: "watch-" and the Unix time in nanoseconds, strictly greater than any id
// made before in this process, so two watches never share one.
std::string NewStreamID();

// Whether the request opens a watch (its query parameter "watch" is exactly "true").
bool isWatchRequest(const kube::HttpRequest& req);
// The kind that a watch URL's objects are converted to; null for generic objects.
const kube::KindInfo* getExpectedTypeFromURL(std::string_view url);
// The event object as delivered: typed when `expected` is set and the conversion succeeds,
// generic otherwise. A Status stays a Status.
kube::ObjectPtr convertToTypedObject(const kube::ObjectPtr& obj, const kube::KindInfo* expected,
                                     const logger::ExtendedLogger& log);
// The request's content for "k8s_api_request".
RequestData serializeRequest(const kube::HttpRequest& req, std::string correlation_id);
// Reads the reply's content and checks its correlation id.
Result<ResponseData> deserializeResponse(std::string_view content, std::string_view expected_correlation_id);
// The response of the reply; its body is decoded or moved, never copied.
Result<kube::HttpResponse> buildHttpResponse(ResponseData data);

}  // namespace velka::transport
