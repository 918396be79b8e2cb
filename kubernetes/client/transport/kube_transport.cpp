#include "kubernetes/client/transport/kube_transport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "kubernetes/client/util/wait.h"
#include "kubernetes/crd/client/kinds.h"
#include "kubernetes/kube/errors.h"
#include "kubernetes/kube/schema.h"
#include "shared/base/encoding.h"
#include "shared/base/json.h"

namespace velka::transport {

namespace {

constexpr std::string_view kLoggerName = "transport.client";

std::map<std::string, std::string> FirstHeaderValues(const kube::Headers& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, values] : headers) {
    if (!values.empty()) out.emplace(name, values.front());
  }
  return out;
}

std::vector<std::string_view> PathSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) out.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// The body of a tunnelled watch: one JSON line per event, handed out in as many reads as the
// reader's buffer needs.
class WatchBody final : public kube::Body {
 public:
  WatchBody(std::shared_ptr<WatchStream> stream, std::function<Status()> stop_func, logger::ExtendedLogger log)
      : stream_(std::move(stream)), stop_func_(std::move(stop_func)), log_(std::move(log)) {}

  ~WatchBody() override { (void)Close(); }

  kube::ReadResult Read(std::span<char> buf) override {
    const std::string& id = stream_->StreamID();
    log_.Debug("Read called", "stream_id", id);
    {
      std::lock_guard lk(mu_);
      if (closed_) return {0, true, std::nullopt};
      if (pos_ < buffer_.size()) return CopyOutLocked(buf);
    }
    auto event = stream_->Next();
    if (!event) {
      log_.Info("Watch stream closing, returning EOF", "stream_id", id);
      return {0, true, std::nullopt};
    }
    if (!encoder_made_) {
      // Objects arrive typed or carrying their own kind, so encoding needs no scheme lookup.
      encoder_made_ = true;
      log_.Debug("Created enhanced encoder with custom resource support", "stream_id", id);
    }
    if (!event->object) return {0, false, std::nullopt};
    auto line = EncodeWireEvent(*event);
    if (!line) return {0, false, line.error()};
    log_.Debug("Sending JSON line to watch decoder", "stream_id", id);
    std::lock_guard lk(mu_);
    if (closed_) return {0, true, std::nullopt};
    buffer_ = std::move(*line);
    pos_ = 0;
    return CopyOutLocked(buf);
  }

  Status Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return Ok();
      closed_ = true;
      buffer_.clear();
      pos_ = 0;
    }
    Status st = stop_func_();
    // Wakes a reader also when the stream was already taken out of the transport's map.
    stream_->Close();
    return st;
  }

 private:
  kube::ReadResult CopyOutLocked(std::span<char> buf) {
    size_t n = std::min(buf.size(), buffer_.size() - pos_);
    if (n > 0) std::memcpy(buf.data(), buffer_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
    }
    return {n, false, std::nullopt};
  }

  const std::shared_ptr<WatchStream> stream_;
  const std::function<Status()> stop_func_;
  const logger::ExtendedLogger log_;
  std::mutex mu_;
  std::string buffer_;
  size_t pos_ = 0;
  bool closed_ = false;
  // Touched only by the reading thread.
  bool encoder_made_ = false;
};

}  // namespace

// ---- WatchStream ----

WatchStream::WatchStream(std::string stream_id, std::string request_url)
    : stream_id_(std::move(stream_id)), request_url_(std::move(request_url)) {}

void WatchStream::Send(StreamEvent event) {
  {
    std::unique_lock lk(mu_);
    if (closed_) return;
    if (queue_.size() >= kQueueCapacity) {
      ++waiting_;
      cv_.wait(lk, [&] { return closed_ || queue_.size() < kQueueCapacity; });
      --waiting_;
    }
    if (!closed_) {
      queue_.push_back(std::move(event));
      lk.unlock();
      cv_.notify_all();
      return;
    }
  }
  logger::GetLogger(kLoggerName).Warn("Watch stream closed, dropping event", "stream_id", stream_id_);
}

std::optional<StreamEvent> WatchStream::Next() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return std::nullopt;
  StreamEvent ev = std::move(queue_.front());
  queue_.pop_front();
  lk.unlock();
  cv_.notify_all();
  return ev;
}

void WatchStream::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

bool WatchStream::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t WatchStream::Queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

size_t WatchStream::WaitingSenders() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

void WatchStream::WaitClosedOr(const std::function<bool()>& wake,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lk(mu_);
  auto pred = [&] { return closed_ || wake(); };
  if (deadline) {
    cv_.wait_until(lk, *deadline, pred);
  } else {
    cv_.wait(lk, pred);
  }
}

void WatchStream::Notify() {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

// ---- free helpers ----

std::string NewStreamID() {
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t prev = last.load();
  int64_t next = 0;
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return fmt::format("watch-{}", next);
}

bool isWatchRequest(const kube::HttpRequest& req) { return req.url.QueryParams().Get("watch") == "true"; }

const kube::KindInfo* getExpectedTypeFromURL(std::string_view url) {
  auto parsed = kube::Url::Parse(url);
  if (!parsed) return nullptr;
  auto segs = PathSegments(parsed->path);
  // The resource follows the API version: /api/<v>/… or /apis/<group>/<v>/….
  size_t rest = segs.size();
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
  if (rest >= segs.size()) return nullptr;
  std::string_view resource = segs[rest];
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

kube::ObjectPtr convertToTypedObject(const kube::ObjectPtr& obj, const kube::KindInfo* expected,
                                     const logger::ExtendedLogger& log) {
  // A Status (the payload of an ERROR event) keeps its kind: read as the watched kind it would
  // lose its code and reason, and with them the signal to list again.
  if (obj->IsStatus()) {
    auto status = kube::ToTyped(obj, kube::kinds::Status());
    return status ? *status : obj;
  }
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
    data.body = Base64Encode(req.body);
    data.body_encoding = "base64";
  }
  data.correlation_id = std::move(correlation_id);
  return data;
}

Result<ResponseData> deserializeResponse(std::string_view content, std::string_view expected_correlation_id) {
  auto data = ResponseData::Parse(content);
  if (!data) return Fail(Wrap(data.error(), "failed to unmarshal response data"));
  if (data->correlation_id != expected_correlation_id) {
    return Fail(fmt::format("correlation ID mismatch (expected {}, got {})", expected_correlation_id,
                            data->correlation_id));
  }
  return data;
}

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

Result<std::string> EncodeWireEvent(const StreamEvent& event) {
  if (!event.object) return std::string();
  const kube::Object& obj = *event.object;
  std::string object_text;
  if (const kube::KindInfo* kind = obj.Typed()) {
    // A typed object is written under the group version its kind is registered with.
    if (obj.APIVersion() == kind->gvk.APIVersion() && obj.Kind() == kind->gvk.kind) {
      object_text = obj.Text();
    } else {
      auto stamped = kube::WithGVK(event.object, kind->gvk);
      if (!stamped) return Fail(Wrap(stamped.error(), "failed to encode watch event object"));
      object_text = (*stamped)->Text();
    }
  } else {
    if (obj.Kind().empty()) return Fail("failed to encode watch event object: object has no kind");
    object_text = obj.Text();
  }
  std::string line = "{\"type\":";
  line += DumpJson(Json(event.type));
  line += ",\"object\":";
  line += object_text;
  line += "}\n";
  return line;
}

// ---- KubeTransport ----

std::shared_ptr<KubeTransport> NewKubeTransport(std::shared_ptr<Channel> channel, KubeTransportOptions opts) {
  return std::shared_ptr<KubeTransport>(new KubeTransport(std::move(channel), opts));
}

KubeTransport::KubeTransport(std::shared_ptr<Channel> channel, KubeTransportOptions opts)
    : channel_(std::move(channel)), opts_(opts), log_(logger::GetLogger(kLoggerName)) {}

KubeTransport::~KubeTransport() {
  std::vector<std::shared_ptr<WatchStream>> open;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : active_watches_) open.push_back(s);
    active_watches_.clear();
    watch_request_ids_.clear();
  }
  for (auto& s : open) s->Close();
  tasks_.Stop();
}

size_t KubeTransport::ActiveWatchCount() const {
  std::lock_guard lk(mu_);
  return active_watches_.size();
}

size_t KubeTransport::BlockedDeliveries() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [id, s] : active_watches_) n += s->WaitingSenders();
  return n;
}

bool KubeTransport::Subscribed() const {
  std::lock_guard lk(mu_);
  return subscribed_;
}

Result<kube::HttpResponse> KubeTransport::RoundTrip(const kube::HttpRequest& req) {
  log_.WithContext(req.ctx).Debug("RoundTrip", "method", req.method, "url", req.url.String());
  if (isWatchRequest(req)) return handleWatchRequest(req);
  return handleStandardRequest(req);
}

Result<kube::HttpResponse> KubeTransport::handleStandardRequest(const kube::HttpRequest& req) {
  auto rlog = log_.WithContext(req.ctx);
  const std::string url = req.url.String();
  rlog.Debug("Forwarding standard request", "method", req.method, "url", url);

  const std::string correlation_id = NewUUID();
  // The body is held in memory, so reading it cannot fail and leaves the request readable.
  RequestData data = serializeRequest(req, correlation_id);
  Message msg{std::string(kTypeAPIRequest), DumpJson(data.ToJson())};

  auto [ctx, cancel] = Context::WithTimeout(req.ctx, opts_.request_timeout);
  auto reply = channel_->SendRequest(ctx, msg);
  cancel();
  if (!reply) return Fail(Wrap(reply.error(), "failed to send request via channel"));

  auto resp_data = deserializeResponse(reply->Content, correlation_id);
  if (!resp_data) return Fail(Wrap(resp_data.error(), "failed to deserialize response"));
  auto resp = buildHttpResponse(std::move(*resp_data));
  if (!resp) return Fail(Wrap(resp.error(), "failed to build http response"));
  rlog.Debug("Successfully completed standard request", "method", req.method, "url", url, "statusCode",
             resp->status_code);
  return resp;
}

Result<kube::HttpResponse> KubeTransport::handleWatchRequest(const kube::HttpRequest& req) {
  ensureSubscribed();
  auto rlog = log_.WithContext(req.ctx);
  const std::string url = req.url.String();
  rlog.Debug("Processing watch request", "url", url);

  const std::string id = NewStreamID();
  auto stream = std::make_shared<WatchStream>(id, url);
  bool stale = false;
  {
    // Registered before the start goes out, so no early event is lost. Registering under the
    // same lock as the subscription's end tells whether that end already swept the map.
    std::lock_guard lk(mu_);
    active_watches_[id] = stream;
    watch_request_ids_[id] = logger::RequestIDFromContext(req.ctx);
    stale = !subscribed_;
  }
  startRequestContextWatcher(req.ctx, stream, rlog);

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
  rlog.Debug("Started watch stream", "stream_id", id);

  kube::HttpResponse resp;
  resp.status_code = 200;
  resp.status = "200 OK";
  resp.proto = "HTTP/1.1";
  resp.headers.Set("Content-Type", "application/json");
  resp.close = true;
  std::weak_ptr<KubeTransport> weak = weak_from_this();
  resp.body = std::make_unique<WatchBody>(
      stream,
      [weak, id]() -> Status {
        if (auto self = weak.lock()) return self->stopWatch(id);
        return Ok();
      },
      log_);
  return resp;
}

void KubeTransport::startRequestContextWatcher(const Context& ctx, const std::shared_ptr<WatchStream>& stream,
                                               const logger::ExtendedLogger& log) {
  tasks_.Spawn([this, ctx, stream, log](std::stop_token st) {
    // The callbacks hold the stream itself: they may still run while this task returns.
    auto reg = ctx.OnCancel([stream] { stream->Notify(); });
    std::stop_callback on_stop(st, [stream] { stream->Notify(); });
    stream->WaitClosedOr([&] { return st.stop_requested() || ctx.Done(); }, ctx.Deadline());
    if (stream->Closed() || st.stop_requested() || !ctx.Done()) return;
    log.Info("Request context cancelled, stopping watch stream", "stream_id", stream->StreamID());
    (void)stopWatch(stream->StreamID());
  });
}

Status KubeTransport::stopWatch(const std::string& stream_id) {
  auto wlog = watchLogger(stream_id);
  std::shared_ptr<WatchStream> stream;
  {
    std::lock_guard lk(mu_);
    watch_request_ids_.erase(stream_id);
    auto it = active_watches_.find(stream_id);
    // Only the first stop of a stream acts; a stream closed by the link's end sends nothing.
    if (it == active_watches_.end()) return Ok();
    stream = std::move(it->second);
    active_watches_.erase(it);
  }
  stream->Close();

  WatchStopData stop{stream_id};
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), opts_.stop_timeout);
  Status st = channel_->SendMessage(ctx, Message{std::string(kTypeWatchStop), DumpJson(stop.ToJson())});
  cancel();
  if (!st) {
    wlog.Warn("Failed to send watch stop message", "error", st.error(), "stream_id", stream_id);
    return st;
  }
  wlog.Debug("Stopped watch stream", "stream_id", stream_id);
  return Ok();
}

void KubeTransport::ensureSubscribed() {
  std::lock_guard sub_lk(subscribe_mu_);
  {
    std::lock_guard lk(mu_);
    if (subscribed_) return;
  }
  log_.Debug("Performing channel subscription to listen for events and disconnects.");
  Context sub_ctx = channel_->Subscribe(shared_from_this());
  uint64_t generation = 0;
  {
    std::lock_guard lk(mu_);
    generation = ++generation_;
    subscribed_ = true;
  }
  tasks_.Spawn([this, sub_ctx, generation](std::stop_token st) {
    kclient::WaitAnyDone(st, sub_ctx);
    if (!sub_ctx.Done()) return;  // the transport is going away
    log_.Warn("Channel context is Done. Cleaning up watches and resetting subscription.");
    handleChannelClose(generation);
  });
}

void KubeTransport::handleChannelClose(uint64_t generation) {
  log_.Info("Underlying channel reported closure, terminating all active watch streams.");
  std::vector<std::shared_ptr<WatchStream>> closing;
  {
    std::lock_guard lk(mu_);
    if (generation != generation_) return;
    for (auto& [id, s] : active_watches_) closing.push_back(s);
    active_watches_.clear();
    watch_request_ids_.clear();
    subscribed_ = false;
  }
  // No "k8s_watch_stop": the link these streams ran on is gone.
  for (auto& s : closing) {
    log_.Info("Terminating watch stream locally due to channel closure", "stream_id", s->StreamID());
    s->Close();
  }
}

logger::ExtendedLogger KubeTransport::watchLogger(const std::string& stream_id) const {
  std::string request_id;
  {
    std::lock_guard lk(mu_);
    if (auto it = watch_request_ids_.find(stream_id); it != watch_request_ids_.end()) request_id = it->second;
  }
  if (request_id.empty()) return log_;
  return log_.WithValues("opened_by_request_id", request_id);
}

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
  std::shared_ptr<WatchStream> stream;
  {
    std::lock_guard lk(mu_);
    if (auto it = active_watches_.find(id); it != active_watches_.end()) stream = it->second;
  }
  if (!stream) {
    wlog.Debug("Received event for unknown/closed stream, dropping event", "stream_id", id);
    return true;
  }
  wlog.Debug("Received watch event", "type", data->type, "stream_id", id);

  if (!data->error.empty()) {
    kube::ApiStatus status;
    status.status = "Failure";
    status.message = data->error;
    status.reason = std::string(kube::reason::kInternalError);
    stream->Send(StreamEvent{"ERROR", status.ToObject()});
    return true;
  }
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
  const kube::KindInfo* expected = getExpectedTypeFromURL(stream->RequestURL());
  kube::ObjectPtr delivered = convertToTypedObject(*obj, expected, wlog);
  wlog.Debug("Watch event object conversion", "stream_id", id, "expectedType",
             expected != nullptr ? std::string_view(expected->type_name) : kube::kUnstructuredTypeName,
             "actualType", delivered->TypeName());
  stream->Send(StreamEvent{data->type, std::move(delivered)});
  return true;
}

}  // namespace velka::transport
