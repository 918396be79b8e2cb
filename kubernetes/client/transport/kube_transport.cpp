/*
 * Carries Kubernetes API calls as JSON messages over a Channel. An ordinary request becomes one
 * message whose reply is matched by correlation ID and rebuilt into an HTTP response. A watch is
 * registered in active_watches_ under a stream ID and announced with a start message, after which
 * HandleMessage routes each incoming event by that ID into the watch's PushWatcher. Watches depend
 * on one shared subscription to the channel: OpenWatch makes sure it exists first, and its end
 * closes the open streams. The mutex mu_ guards the watch map and subscription state, and is
 * released before callbacks are unregistered, watchers closed or messages sent.
 */
#include "kubernetes/client/transport/kube_transport.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <vector>

#include <nlohmann/json.hpp>

#include "kubernetes/crd/client/kinds.h"
#include "kubernetes/kube/errors.h"
#include "kubernetes/kube/schema.h"
#include "shared/base/encoding.h"
#include "shared/base/json.h"
#include "shared/executor/executor.h"

namespace velka::transport {

namespace {

constexpr std::string_view kLoggerName = "transport.client";

// The wire format holds one value per header name, so a name with several values keeps just its
// first, and a name with an empty list is left out.
std::map<std::string, std::string> FirstHeaderValues(const kube::Headers& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, values] : headers) {
    if (!values.empty()) out.emplace(name, values.front());
  }
  return out;
}

// The returned views point into the caller's path, which must outlive them. Empty segments are
// skipped, so "/api//v1/" gives "api" and "v1".
std::vector<std::string_view> PathSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // The bound is inclusive so that a path ending in a slash, where pos equals the size, still goes
  // through find safely. The last segment sets next to the size and pos to one past it, which ends
  // the loop.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) out.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

}  // namespace

// ---- free helpers ----

std::string NewStreamID() {
  // Shared by all callers in the process, so that IDs stay distinct across transports and threads.
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t prev = last.load();
  int64_t next = 0;
  do {
    // Taking at least prev + 1 keeps IDs strictly increasing when the clock stands still or steps
    // back: with last at 100 and a clock reading of 90, the result is 101. A failed exchange
    // reloads prev, so the next pass computes from the value another thread stored.
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return fmt::format("watch-{}", next);
}

bool isWatchRequest(const kube::HttpRequest& req) { return req.url.QueryParams().Get("watch") == "true"; }

// Finds the kind by the plural resource name alone, without checking group or version. Null means
// the URL did not parse or names a resource not listed here, and callers then keep objects
// unstructured.
const kube::KindInfo* getExpectedTypeFromURL(std::string_view url) {
  auto parsed = kube::Url::Parse(url);
  if (!parsed) return nullptr;
  // The segments are views into parsed->path, so parsed has to stay alive while they are used.
  auto segs = PathSegments(parsed->path);
  // The resource follows the API version: /api/<v>/… or /apis/<group>/<v>/….
  size_t rest = segs.size();
  // Searching for the marker, not assuming it comes first, lets a server URL carry a path prefix.
  // For "/x/api/v1/pods" the marker is at index 1, so the resource is at index 3.
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i] == "api") {
      rest = i + 2;
      break;
    }
    if (segs[i] == "apis") {
      rest = i + 3;
      break;
    }
  }
  // Covers both a path with no marker, where rest still equals the size, and one that stops before
  // the resource, such as "/api/v1".
  if (rest >= segs.size()) return nullptr;
  std::string_view resource = segs[rest];
  // A namespace in the path is usually just a scope. "/api/v1/namespaces/a/pods" has rest at 2 and
  // five segments, so segment 4, "pods", is the resource. "/api/v1/namespaces/a" has four
  // segments, so the resource stays "namespaces".
  if (resource == "namespaces" && rest + 2 < segs.size()) resource = segs[rest + 2];

  namespace ck = crd::client::kinds;
  if (resource == "pods") return &kube::kinds::Pod();
  if (resource == "services") return &kube::kinds::Service();
  if (resource == "configmaps") return &kube::kinds::ConfigMap();
  if (resource == "secrets") return &kube::kinds::Secret();
  if (resource == "nodes") return &kube::kinds::Node();
  if (resource == "namespaces") return &kube::kinds::Namespace();
  if (resource == "databasebackupschedules") return &ck::DatabaseBackupSchedule();
  if (resource == "databasebackups") return &ck::DatabaseBackup();
  if (resource == "databaseclusters") return &ck::DatabaseCluster();
  if (resource == "databaseoperators") return &ck::DatabaseOperator();
  return nullptr;
}

// Never fails: when a conversion does not work, the object is handed back as it came, so the event
// still reaches the watch. obj must not be null.
kube::ObjectPtr convertToTypedObject(const kube::ObjectPtr& obj, const kube::KindInfo* expected,
                                     const logger::ExtendedLogger& log) {
  // A Status (the payload of an ERROR event) keeps its kind: read as the watched kind it would
  // lose its code and reason, and with them the signal to list again.
  if (obj->IsStatus()) {
    auto status = kube::ToTyped(obj, kube::kinds::Status());
    return status ? *status : obj;
  }
  // An unknown resource is normal, so this passes the object on without a warning.
  if (expected == nullptr) return obj;
  auto typed = kube::ToTyped(obj, *expected);
  if (!typed) {
    log.Warn("Failed to convert to typed object, falling back to unstructured", "error", typed.error(),
             "expectedType", expected->type_name);
    return obj;
  }
  return *typed;
}

RequestData serializeRequest(const kube::HttpRequest& req, std::string correlation_id) {
  RequestData data;
  data.method = req.method;
  data.url = req.url.String();
  data.headers = FirstHeaderValues(req.headers);
  if (!req.body.empty()) {
    // Base64 lets a body with arbitrary bytes travel inside a JSON string. With an empty body,
    // body and body_encoding keep their defaults.
    data.body = Base64Encode(req.body);
    data.body_encoding = "base64";
  }
  data.correlation_id = std::move(correlation_id);
  return data;
}

// The ID check keeps a reply meant for another request from being returned as this one's answer.
Result<ResponseData> deserializeResponse(std::string_view content, std::string_view expected_correlation_id) {
  auto data = ResponseData::Parse(content);
  if (!data) return Fail(Wrap(data.error(), "failed to unmarshal response data"));
  if (data->correlation_id != expected_correlation_id) {
    return Fail(fmt::format("correlation ID mismatch (expected {}, got {})", expected_correlation_id,
                            data->correlation_id));
  }
  return data;
}

// Takes the data by value because an unencoded body is moved out of it. A body whose encoding is
// anything but "base64" is used as it stands.
Result<kube::HttpResponse> buildHttpResponse(ResponseData data) {
  std::string body;
  if (data.body_encoding == "base64") {
    auto decoded = Base64Decode(data.body);
    if (!decoded) return Fail(Wrap(decoded.error(), "failed to decode base64 response body"));
    body = std::move(*decoded);
  } else {
    body = std::move(data.body);
  }
  kube::HttpResponse resp;
  resp.status_code = data.status_code;
  resp.status = data.status;
  resp.proto = "HTTP/1.1";
  for (const auto& [name, value] : data.headers) resp.headers.Set(name, value);
  resp.body = std::make_unique<kube::StringBody>(std::move(body));
  return resp;
}

// ---- KubeTransport ----

std::shared_ptr<KubeTransport> NewKubeTransport(std::shared_ptr<Channel> channel, KubeTransportOptions opts) {
  // The object has to be owned by a shared_ptr before use: ensureSubscribed calls
  // shared_from_this, which throws std::bad_weak_ptr otherwise, and the callbacks rely on
  // weak_from_this.
  return std::shared_ptr<KubeTransport>(new KubeTransport(std::move(channel), opts));
}

// State of one open watch. The map holds one reference, and code that is stopping the watch or
// delivering an event holds its own, so the watch outlives its removal from the map until that
// work ends.
struct KubeTransport::TunnelWatch {
  std::string id;
  std::string url;
  std::string request_id;
  // The kind that the watch's URL names, which the agent's objects are read as first.
  const kube::KindInfo* url_kind = nullptr;
  kube::WatchDecoding decoding;
  std::shared_ptr<kube::PushWatcher> watcher;
  // The request's context, held so that its cancellation still reaches the callback below.
  std::optional<Context> request_ctx;
  // Released outside the transport's lock: a running callback is waited for.
  std::optional<Context::Registration> on_cancel;
  std::shared_ptr<exec::Timer> deadline;
};

// timers_ stays null when the executor is unset or gone, and watchRequestContext then arms no
// deadline timer.
KubeTransport::KubeTransport(std::shared_ptr<Channel> channel, KubeTransportOptions opts)
    : channel_(std::move(channel)),
      opts_(opts),
      log_(logger::GetLogger(kLoggerName)),
      timers_(opts_.executor.lock() ? opts_.executor.lock()->MakeStrand() : nullptr) {}

// Closes the open watchers without sending stop messages. Entries and the subscription's
// registration are moved out under the lock and released after it, since releasing a registration
// can wait for a callback.
KubeTransport::~KubeTransport() {
  std::vector<std::shared_ptr<TunnelWatch>> open;
  std::optional<Context::Registration> subscription_end;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, w] : active_watches_) open.push_back(w);
    active_watches_.clear();
    subscription_end.swap(subscription_end_);
  }
  for (auto& w : open) {
    if (w->deadline) w->deadline->Cancel();
    w->on_cancel.reset();
    w->watcher->Close();
  }
}

size_t KubeTransport::ActiveWatchCount() const {
  std::lock_guard lk(mu_);
  return active_watches_.size();
}

size_t KubeTransport::QueuedEvents() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  // Queued runs with mu_ held, so the sum covers one fixed set of watches, though each queue may
  // change while it is being counted.
  for (const auto& [id, w] : active_watches_) n += w->watcher->Queued();
  return n;
}

bool KubeTransport::Subscribed() const {
  std::lock_guard lk(mu_);
  return subscribed_;
}

Result<kube::HttpResponse> KubeTransport::RoundTrip(const kube::HttpRequest& req) {
  // One way through the tunnel for every request: the caller's thread waits for its end here.
  std::promise<Result<kube::HttpResponse>> outcome;
  auto answer = outcome.get_future();
  // Capturing outcome by reference is sound because get() below keeps this frame alive until the
  // callback has set the value. The callback must run exactly once: a second set_value would
  // throw, and none would leave the caller waiting.
  RoundTripAsync(req, [&outcome](Result<kube::HttpResponse> resp) { outcome.set_value(std::move(resp)); });
  return answer.get();
}

void KubeTransport::RoundTripAsync(const kube::HttpRequest& req,
                                   std::function<void(Result<kube::HttpResponse>)> done) {
  log_.WithContext(req.ctx).Debug("RoundTrip", "method", req.method, "url", req.url.String());
  if (isWatchRequest(req)) {
    // The refusal is delivered through done before this method returns, so callers must be ready
    // for a callback on their own thread.
    done(Fail("a watch through the agent is opened with OpenWatch, not as a request"));
    return;
  }
  handleStandardRequest(req, std::move(done));
}

void KubeTransport::handleStandardRequest(const kube::HttpRequest& req,
                                          std::function<void(Result<kube::HttpResponse>)> done) {
  auto rlog = log_.WithContext(req.ctx);
  std::string url = req.url.String();
  rlog.Debug("Forwarding standard request", "method", req.method, "url", url);

  std::string correlation_id = NewUUID();
  // The body is held in memory, so reading it cannot fail and leaves the request readable.
  RequestData data = serializeRequest(req, correlation_id);
  Message msg{std::string(kTypeAPIRequest), DumpJson(data.ToJson())};

  auto [ctx, cancel] = Context::WithTimeout(req.ctx, opts_.request_timeout);
  channel_->SendRequestAsync(
      ctx, msg,
      [rlog = std::move(rlog), method = req.method, url = std::move(url), correlation_id = std::move(correlation_id),
       cancel = std::move(cancel), done = std::move(done)](Result<Message> reply) {
        // Ends the timeout context as soon as the outcome is known, whether that is a reply or an
        // error.
        cancel();
        // The inner lambda turns each early return into one Result, so done is called in a single
        // place on success and failure alike.
        done([&]() -> Result<kube::HttpResponse> {
          if (!reply) return Fail(Wrap(reply.error(), "failed to send request via channel"));
          auto resp_data = deserializeResponse(reply->Content, correlation_id);
          if (!resp_data) return Fail(Wrap(resp_data.error(), "failed to deserialize response"));
          auto resp = buildHttpResponse(std::move(*resp_data));
          if (!resp) return Fail(Wrap(resp.error(), "failed to build http response"));
          rlog.Debug("Successfully completed standard request", "method", method, "url", url, "statusCode",
                     resp->status_code);
          return resp;
        }());
      });
}

Result<std::unique_ptr<kube::Watcher>> KubeTransport::OpenWatch(const kube::HttpRequest& req,
                                                                const kube::WatchDecoding& decoding) {
  // Must come before the watch is registered and started, because its events arrive through this
  // subscription.
  ensureSubscribed();
  auto rlog = log_.WithContext(req.ctx);
  const std::string url = req.url.String();
  rlog.Debug("Processing watch request", "url", url);

  auto watch = std::make_shared<TunnelWatch>();
  watch->id = NewStreamID();
  watch->url = url;
  watch->request_id = logger::RequestIDFromContext(req.ctx);
  watch->url_kind = getExpectedTypeFromURL(url);
  watch->decoding = decoding;
  // A strong pointer here would form a cycle: the transport holds the watch, the watch its
  // watcher, and the watcher this callback.
  std::weak_ptr<KubeTransport> weak = weak_from_this();
  watch->watcher = std::make_shared<kube::PushWatcher>([weak, id = watch->id] {
    if (auto self = weak.lock()) (void)self->stopWatch(id);
  });
  // Refers into the watch, which the local shared_ptr keeps alive even after stopWatch has erased
  // the map entry.
  const std::string& id = watch->id;
  bool stale = false;
  {
    // Registered before the start goes out, so no early event is lost. Registering under the
    // same lock as the subscription's end tells whether that end already swept the map.
    std::lock_guard lk(mu_);
    active_watches_[id] = watch;
    stale = !subscribed_;
  }
  WatchStartData start{id, url, req.method, FirstHeaderValues(req.headers)};
  if (auto st = channel_->SendMessage(req.ctx, Message{std::string(kTypeWatchStart), DumpJson(start.ToJson())});
      !st) {
    (void)stopWatch(id);
    return Fail(Wrap(st.error(), "failed to send watch start message"));
  }
  if (stale) {
    // The subscription that would carry this watch's events ended before the watch was
    // registered: end it at once so that the watch is opened anew on a live subscription.
    (void)stopWatch(id);
  }
  // After the start: a request that has ended already stops the stream it opened.
  watchRequestContext(req.ctx, watch);
  rlog.Debug("Started watch stream", "stream_id", id);
  return kube::OwnSharedWatcher(watch->watcher);
}

void KubeTransport::watchRequestContext(const Context& ctx, const std::shared_ptr<TunnelWatch>& watch) {
  std::weak_ptr<KubeTransport> weak = weak_from_this();
  auto log = log_;
  // Shared by cancellation and the deadline timer. Both may fire, but the second stopWatch finds
  // no entry and does nothing.
  auto end = [weak, log, id = watch->id] {
    auto self = weak.lock();
    if (!self) return;
    log.Info("Request context cancelled, stopping watch stream", "stream_id", id);
    (void)self->stopWatch(id);
  };
  // Registered outside the lock: a context already cancelled runs the callback at once.
  Context::Registration reg = ctx.OnCancel(end);
  std::shared_ptr<exec::Timer> timer;
  if (auto deadline = ctx.Deadline(); deadline && timers_) {
    timer = timers_->After(*deadline - Context::Clock::now(), end);
  }
  std::unique_lock lk(mu_);
  auto it = active_watches_.find(watch->id);
  // The callback may have run already, during OnCancel or on another thread. Storing the
  // registration and timer now would leave them on a watch that nobody will clean up again.
  if (it == active_watches_.end()) {
    // Stopped meanwhile: nothing is left to watch for.
    lk.unlock();
    if (timer) timer->Cancel();
    return;
  }
  // These fields are filled under mu_ while the entry is still in the map. stopWatch and
  // handleChannelClose take the entry out under the same lock before reading them, so they see the
  // fields either all set or all unset.
  watch->request_ctx.emplace(ctx);
  watch->on_cancel.emplace(std::move(reg));
  watch->deadline = std::move(timer);
}

Status KubeTransport::stopWatch(const std::string& stream_id) {
  // Fetched before the entry is erased, since the opening request's ID is looked up there, and
  // before mu_ is taken, since watchLogger locks it itself.
  auto wlog = watchLogger(stream_id);
  std::shared_ptr<TunnelWatch> watch;
  {
    std::lock_guard lk(mu_);
    auto it = active_watches_.find(stream_id);
    // Only the first stop of a stream acts; a stream closed by the link's end sends nothing.
    if (it == active_watches_.end()) return Ok();
    watch = std::move(it->second);
    active_watches_.erase(it);
  }
  if (watch->deadline) watch->deadline->Cancel();
  // Done after the lock is released: the cancellation callback takes mu_ through stopWatch, so
  // waiting for it while holding mu_ could deadlock.
  watch->on_cancel.reset();
  watch->watcher->Close();

  WatchStopData stop{stream_id};
  // The request's context may be the very thing that ended, so the stop message gets a fresh
  // context with its own time limit.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), opts_.stop_timeout);
  Status st = channel_->SendMessage(ctx, Message{std::string(kTypeWatchStop), DumpJson(stop.ToJson())});
  cancel();
  // A failed send is only reported: the watch is already removed and closed on this side.
  if (!st) {
    wlog.Warn("Failed to send watch stop message", "error", st.error(), "stream_id", stream_id);
    return st;
  }
  wlog.Debug("Stopped watch stream", "stream_id", stream_id);
  return Ok();
}

void KubeTransport::ensureSubscribed() {
  // Held for the whole method so that concurrent OpenWatch calls make one subscription, with the
  // later ones finding subscribed_ set. mu_ is taken only in short stretches, leaving it free
  // during Subscribe and callback registration.
  std::lock_guard sub_lk(subscribe_mu_);
  {
    std::lock_guard lk(mu_);
    if (subscribed_) return;
  }
  log_.Debug("Performing channel subscription to listen for events and disconnects.");
  Context sub_ctx = channel_->Subscribe(shared_from_this());
  uint64_t generation = 0;
  std::optional<Context::Registration> old;
  {
    std::lock_guard lk(mu_);
    // Numbers the subscription before its end callback is registered, so the callback can say
    // which subscription ended.
    generation = ++generation_;
    subscribed_ = true;
    old.swap(subscription_end_);
  }
  // Released without mu_, because this can wait for the old callback, which itself needs mu_ in
  // handleChannelClose.
  old.reset();
  std::weak_ptr<KubeTransport> weak = weak_from_this();
  // Runs at once when the link has ended already.
  Context::Registration reg = sub_ctx.OnCancel([weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    self->log_.Warn("Channel context is Done. Cleaning up watches and resetting subscription.");
    self->handleChannelClose(generation);
  });
  std::lock_guard lk(mu_);
  if (generation == generation_) {
    subscription_ctx_.emplace(sub_ctx);
    subscription_end_.emplace(std::move(reg));
  }
}

void KubeTransport::handleChannelClose(uint64_t generation) {
  log_.Info("Underlying channel reported closure, terminating all active watch streams.");
  std::vector<std::shared_ptr<TunnelWatch>> closing;
  {
    std::lock_guard lk(mu_);
    // Ignores the end of an earlier subscription: a close carrying 1 while generation_ is 2 must
    // not sweep watches that run on the newer one.
    if (generation != generation_) return;
    for (auto& [id, w] : active_watches_) closing.push_back(w);
    active_watches_.clear();
    // Cleared under the same lock as the map, so the next OpenWatch subscribes again and one
    // already past ensureSubscribed sees that its watch is stale.
    subscribed_ = false;
  }
  // No "k8s_watch_stop": the link these streams ran on is gone.
  for (auto& w : closing) {
    log_.Info("Terminating watch stream locally due to channel closure", "stream_id", w->id);
    if (w->deadline) w->deadline->Cancel();
    w->on_cancel.reset();
    w->watcher->Close();
  }
}

// Tags log lines with the ID of the request that opened the stream. A stream no longer in the map,
// or one opened without an ID, gets the plain logger. Call it without holding mu_.
logger::ExtendedLogger KubeTransport::watchLogger(const std::string& stream_id) const {
  std::string request_id;
  {
    std::lock_guard lk(mu_);
    if (auto it = active_watches_.find(stream_id); it != active_watches_.end()) request_id = it->second->request_id;
  }
  if (request_id.empty()) return log_;
  return log_.WithValues("opened_by_request_id", request_id);
}

void KubeTransport::failDecoding(TunnelWatch& watch, std::string_view cause) {
  (void)watch.watcher->Push(kube::WatchDecodeFailure(cause));
  // Closed after the push, so the failure is queued ahead of the end of the stream.
  watch.watcher->Close();
}

// Returns false for other message types and for content that does not parse. True means the
// message was taken up here, even if its event was dropped or ended the stream.
bool KubeTransport::HandleMessage(const Message& msg) {
  if (msg.Type != kTypeWatchEvent) return false;
  log_.Debug("Received message of type WatchEvent", "type", msg.Type);
  auto data = WatchEventData::Parse(msg.Content);
  if (!data) {
    log_.Error("Failed to unmarshal watch event data", "error", data.error());
    return false;
  }
  const std::string& id = data->stream_id;
  auto wlog = watchLogger(id);
  std::shared_ptr<TunnelWatch> watch;
  {
    std::lock_guard lk(mu_);
    // Copies the shared_ptr so that decoding and pushing run without the lock, while a concurrent
    // stopWatch can remove the entry without freeing the watch.
    if (auto it = active_watches_.find(id); it != active_watches_.end()) watch = it->second;
  }
  if (!watch) {
    wlog.Debug("Received event for unknown/closed stream, dropping event", "stream_id", id);
    return true;
  }
  wlog.Debug("Received watch event", "type", data->type, "stream_id", id);

  // An error from the agent takes precedence over the event's type and object, which are not
  // looked at. It becomes a Failure Status, so the reader gets it as an ordinary error event, and
  // the stream stays open.
  if (!data->error.empty()) {
    kube::ApiStatus status;
    status.status = "Failure";
    status.message = data->error;
    status.reason = std::string(kube::reason::kInternalError);
    auto obj = kube::DecodeWatchObject(status.ToObject(), watch->decoding);
    if (!obj) {
      failDecoding(*watch, fmt::format("unable to decode watch event: {}", obj.error().Message()));
      return true;
    }
    (void)watch->watcher->Push(kube::WatchEvent{kube::EventType::kError, std::move(*obj)});
    return true;
  }
  // An event with a missing or unusable object is dropped and the stream goes on, unlike the
  // decoding failures further down, which end it.
  if (!data->object || data->object->is_null()) {
    wlog.Info("Received watch event with no object", "stream_id", id);
    return true;
  }
  if (!data->object->is_object()) {
    wlog.Error("Failed to convert event object to unstructured map", "stream_id", id);
    return true;
  }
  auto obj = kube::Object::FromJson(std::move(*data->object));
  if (!obj) {
    wlog.Error("Failed to convert event object to unstructured map", "stream_id", id);
    return true;
  }
  kube::ObjectPtr delivered = convertToTypedObject(*obj, watch->url_kind, wlog);
  wlog.Debug("Watch event object conversion", "stream_id", id, "expectedType",
             watch->url_kind != nullptr ? std::string_view(watch->url_kind->type_name) : kube::kUnstructuredTypeName,
             "actualType", delivered->TypeName());
  // Typed() is null for an object left unstructured, which keeps the version and kind it arrived
  // with. A typed Pod that arrived without an apiVersion, for example, is stamped "v1" and "Pod".
  if (const kube::KindInfo* kind = delivered->Typed();
      kind != nullptr && (delivered->APIVersion() != kind->gvk.APIVersion() || delivered->Kind() != kind->gvk.kind)) {
    // A typed object is handed out under the group version its kind is registered with.
    auto stamped = kube::WithGVK(delivered, kind->gvk);
    if (!stamped) {
      failDecoding(*watch, stamped.error().Message());
      return true;
    }
    delivered = *stamped;
  }
  auto type = kube::ParseEventType(data->type);
  if (!type) {
    failDecoding(*watch, fmt::format("got invalid watch event type: {}", data->type));
    return true;
  }
  // The URL's kind was only the first reading. This step applies the decoding the caller passed to
  // OpenWatch, and it comes after the stamping so that it sees the registered version and kind.
  auto decoded = kube::DecodeWatchObject(delivered, watch->decoding);
  if (!decoded) {
    failDecoding(*watch, fmt::format("unable to decode watch event: {}", decoded.error().Message()));
    return true;
  }
  (void)watch->watcher->Push(kube::WatchEvent{*type, std::move(*decoded)});
  return true;
}

}  // namespace velka::transport
