#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kubernetes/client/transport/types.h"
#include "kubernetes/client/util/task_group.h"
#include "kubernetes/kube/http.h"
#include "kubernetes/kube/object.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/logger/logger.h"

// The HTTP transport that carries an agent stack's Kubernetes API calls over the agent's
// message channel: ordinary requests as request/reply messages, watches as tunnelled streams.
namespace velka::transport {

// One event of a tunnelled watch: the event type as the agent sent it and the object.
struct StreamEvent {
  std::string type;
  kube::ObjectPtr object;
};

// One open tunnelled watch: a queue of at most 100 events between the agent link's receive
// loop (Send) and the watch body's reader (Next). Closing releases both sides at once.
class WatchStream {
 public:
  static constexpr size_t kQueueCapacity = 100;

  WatchStream(std::string stream_id, std::string request_url);

  const std::string& StreamID() const { return stream_id_; }
  const std::string& RequestURL() const { return request_url_; }

  // Queues the event, waiting while the queue is full; dropped when the stream is or becomes
  // closed first.
  void Send(StreamEvent event);
  // The next event; nullopt once the stream is closed (events still queued are dropped).
  std::optional<StreamEvent> Next();
  // Only the first call acts.
  void Close();
  bool Closed() const;
  size_t Queued() const;
  // Deliveries waiting for room in the queue.
  size_t WaitingSenders() const;

  // Blocks until the stream closes, `wake` returns true (checked whenever Notify runs) or the
  // deadline passes.
  void WaitClosedOr(const std::function<bool()>& wake,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Wakes WaitClosedOr to check its predicate again.
  void Notify();

 private:
  const std::string stream_id_;
  const std::string request_url_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StreamEvent> queue_;
  size_t waiting_ = 0;
  bool closed_ = false;
};

// Settings of a transport; tests shorten the waits.
struct KubeTransportOptions {
  // The context deadline put on every ordinary request (the channel below decides the wait).
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
  // The deadline of the "k8s_watch_stop" send.
  std::chrono::steady_clock::duration stop_timeout = std::chrono::seconds(10);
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

  bool HandleMessage(const Message& msg) override;
  std::string Name() const override { return "client.KubeTransport"; }

  // Number of open watch streams.
  size_t ActiveWatchCount() const;
  // Whether the transport holds a live subscription.
  bool Subscribed() const;
  // Deliveries (agent receive loops) waiting for room in a stream's queue.
  size_t BlockedDeliveries() const;

 private:
  friend std::shared_ptr<KubeTransport> NewKubeTransport(std::shared_ptr<Channel>, KubeTransportOptions);
  KubeTransport(std::shared_ptr<Channel> channel, KubeTransportOptions opts);

  Result<kube::HttpResponse> handleStandardRequest(const kube::HttpRequest& req);
  Result<kube::HttpResponse> handleWatchRequest(const kube::HttpRequest& req);
  Status stopWatch(const std::string& stream_id);
  // Subscribes unless a subscription stands.
  void ensureSubscribed();
  void handleChannelClose(uint64_t generation);
  logger::ExtendedLogger watchLogger(const std::string& stream_id) const;
  void startRequestContextWatcher(const Context& ctx, const std::shared_ptr<WatchStream>& stream,
                                  const logger::ExtendedLogger& log);

  const std::shared_ptr<Channel> channel_;
  const KubeTransportOptions opts_;
  const logger::ExtendedLogger log_;

  // Guards the subscription state and both maps. Never held while calling out.
  mutable std::mutex mu_;
  bool subscribed_ = false;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, std::shared_ptr<WatchStream>> active_watches_;
  std::unordered_map<std::string, std::string> watch_request_ids_;
  // Serialises subscribing, which calls out to the channel.
  std::mutex subscribe_mu_;

  kclient::TaskGroup tasks_;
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
// One line of a watch body: {"type":…,"object":{…}} and a newline; the object carries its
// apiVersion and kind.
Result<std::string> EncodeWireEvent(const StreamEvent& event);

}  // namespace velka::transport
