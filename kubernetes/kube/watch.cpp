/*
 * Turns watch sources into streams of events: one watcher parses newline-separated JSON from a
 * body it reads itself, one takes decoded events pushed without waiting, and one relays them
 * through a bounded queue. A body line passes through JSON parsing, the event type check and
 * DecodeWatchObject, which settles the object's kind and form; a failure on that path becomes one
 * ERROR event, after which the stream ends. The push watcher guards its queue, sink and flags with
 * one mutex, and releases it before calling the sink or the stop callback.
 */
#include "kubernetes/kube/watch.h"

#include <fmt/format.h>

#include "kubernetes/kube/errors.h"
#include "shared/base/json.h"

namespace velka::kube {

namespace {

// The line buffer grows by this many bytes before each read; a longer line is gathered over
// several reads.
constexpr size_t kReadChunk = 16 * 1024;

// Also true for an empty string, where the search finds nothing either.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::kAdded: return "ADDED";
    case EventType::kModified: return "MODIFIED";
    case EventType::kDeleted: return "DELETED";
    case EventType::kBookmark: return "BOOKMARK";
    case EventType::kError: return "ERROR";
  }
  return "";
}

std::optional<EventType> ParseEventType(std::string_view name) {
  if (name == "ADDED") return EventType::kAdded;
  if (name == "MODIFIED") return EventType::kModified;
  if (name == "DELETED") return EventType::kDeleted;
  if (name == "BOOKMARK") return EventType::kBookmark;
  if (name == "ERROR") return EventType::kError;
  return std::nullopt;
}

StreamWatcher::StreamWatcher(std::unique_ptr<Body> body, const KindInfo* expected, DecodeMode mode,
                             const Scheme* scheme)
    : body_(std::move(body)), expected_(expected), mode_(mode), scheme_(scheme) {}

StreamWatcher::~StreamWatcher() { Stop(); }

void StreamWatcher::Stop() {
  stopped_.store(true);
  // stopped_ is set before the body closes, so a Next whose read fails because of the close ends
  // quietly instead of reporting an error. The once flag keeps the destructor's Stop from closing
  // the body a second time.
  std::call_once(close_once_, [this] {
    if (body_) (void)body_->Close();
  });
}

std::optional<WatchEvent> StreamWatcher::Next() {
  while (!done_ && !stopped_.load()) {
    // Buffered lines go first, so several events from one read are handed out by successive calls
    // without touching the body.
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string_view line(buf_.data() + pos_, nl - pos_);
      pos_ = nl + 1;
      if (Blank(line)) continue;
      auto ev = Decode(line);
      if (!ev) {
        done_ = true;
        return DecodeFailure(ev.error().Message());
      }
      // A Stop that arrives during decoding wins, and the decoded event is dropped.
      if (stopped_.load()) break;
      return std::move(*ev);
    }
    // Keep only the unfinished line before reading more.
    buf_.erase(0, pos_);
    // With "abc\nde" buffered and pos_ at 4, the erase leaves "de" and the scan starts again at 0.
    pos_ = 0;
    if (!body_) {
      done_ = true;
      break;
    }
    size_t old = buf_.size();
    // The body writes straight behind the unfinished line, and the second resize trims the unused
    // room: 2 kept bytes and a read of 10 leave 12.
    buf_.resize(old + kReadChunk);
    ReadResult r = body_->Read(std::span<char>(buf_.data() + old, kReadChunk));
    buf_.resize(old + r.n);
    if (r.error) {
      done_ = true;
      if (stopped_.load()) break;
      return DecodeFailure(r.error->Message());
    }
    if (r.eof) {
      done_ = true;
      // A last line without its newline still counts when it is whole; a cut-off one is
      // an unexpected end, which ends the watch quietly.
      std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
      if (!Blank(rest) && !stopped_.load()) {
        auto ev = Decode(rest);
        if (ev) return std::move(*ev);
      }
      break;
    }
  }
  return std::nullopt;
}

Result<WatchEvent> StreamWatcher::Decode(std::string_view line) const {
  auto doc = ParseJson(line);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(fmt::format("expected a JSON object, got {}", doc->type_name()));
  // A missing type leaves this empty, which ParseEventType rejects, so it is reported as an
  // invalid type.
  std::string type_name;
  if (auto t = doc->find("type"); t != doc->end()) {
    if (!t->is_string()) return Fail("the event type must be a string");
    type_name = t->get<std::string>();
  }
  auto type = ParseEventType(type_name);
  if (!type) return Fail(fmt::format("got invalid watch event type: {}", type_name));
  auto o = doc->find("object");
  if (o == doc->end() || !o->is_object()) {
    return Fail("unable to decode watch event: the event carries no object");
  }
  auto obj = Object::FromJson(std::move(*o));
  if (!obj) return Fail(fmt::format("unable to decode watch event: {}", obj.error().Message()));
  auto out = DecodeWatchObject(*obj, WatchDecoding{expected_, mode_, scheme_});
  if (!out) return Fail(fmt::format("unable to decode watch event: {}", out.error().Message()));
  return WatchEvent{*type, std::move(*out)};
}

WatchEvent StreamWatcher::DecodeFailure(std::string_view cause) const { return WatchDecodeFailure(cause); }

WatchEvent WatchDecodeFailure(std::string_view cause) {
  std::string message = fmt::format("unable to decode an event from the watch stream: {}", cause);
  ApiStatus st = GenericServerResponseStatus(500, "GET", {}, "", message, 0, true);
  // Appended behind any causes already present, so the decoding cause is the last one.
  st.details->causes.push_back({"ClientWatchDecoding", message, ""});
  return WatchEvent{EventType::kError, st.ToObject()};
}

Result<ObjectPtr> DecodeWatchObject(const ObjectPtr& obj, const WatchDecoding& decoding) {
  ObjectPtr out = obj;
  const KindInfo* expected = decoding.expected;
  // The kind is stamped before the scheme lookup below, which searches by it. An object holding
  // only metadata, read with Pod expected, becomes a v1 Pod here.
  if (out->Kind().empty()) {
    if (expected == nullptr) return Fail("Object 'Kind' is missing");
    auto stamped = WithGVK(out, {expected->gvk.group, expected->gvk.version, expected->gvk.kind});
    if (!stamped) return Fail(stamped.error());
    out = *stamped;
  }
  if (decoding.mode == DecodeMode::kTyped) {
    const KindInfo* kind =
        out->IsStatus() ? &kinds::Status() : decoding.scheme->ByAPIVersionKind(out->APIVersion(), out->Kind());
    // The reader's own kind stands in when the scheme does not list it. An empty apiVersion is
    // accepted, but a different one is not, and the object then stays as it came.
    if (kind == nullptr && expected != nullptr && out->Kind() == expected->gvk.kind &&
        (out->APIVersion().empty() || out->APIVersion() == expected->gvk.APIVersion())) {
      kind = expected;
    }
    if (kind != nullptr) {
      auto typed = ToTyped(out, *kind);
      if (!typed) return Fail(typed.error());
      out = *typed;
    }
  } else if (out->Typed() != nullptr) {
    // A dynamic reader gets the generic form even of an object its source had typed.
    auto generic = Object::Parse(out->Text());
    if (!generic) return Fail(generic.error());
    out = *generic;
  }
  return out;
}

bool PushWatcher::Push(WatchEvent event) {
  std::unique_lock lk(mu_);
  // Tested under the lock, so nothing enters the queue once Stop has emptied it or Close has ended
  // it.
  if (stopped_ || closed_) return false;
  queue_.push_back(std::move(event));
  if (sink_) {
    // The sink runs on the pushing thread, unless another thread is already delivering; that
    // thread then takes this event too.
    DrainToSink(lk);
    return true;
  }
  lk.unlock();
  cv_.notify_all();
  return true;
}

void PushWatcher::Close() {
  std::unique_lock lk(mu_);
  // The queue is left alone: readers and the sink get what it holds before they see the end.
  closed_ = true;
  if (sink_) {
    DrainToSink(lk);
    return;
  }
  lk.unlock();
  cv_.notify_all();
}

bool PushWatcher::Deliver(Sink sink) {
  std::unique_lock lk(mu_);
  // One sink per watcher: a second would see only part of the events.
  if (sink_ || stopped_) return false;
  sink_ = std::move(sink);
  // Events queued earlier go out on the calling thread, followed by the end if the source has
  // already closed.
  DrainToSink(lk);
  return true;
}

// Entered and left with the lock held, but it is released around each sink call, so other threads
// can push meanwhile. The loop then looks at the queue and at stopped_ again.
void PushWatcher::DrainToSink(std::unique_lock<std::mutex>& lk) {
  // Whoever delivers already takes what was just queued, so the order holds across threads.
  if (delivering_) return;
  delivering_ = true;
  while (!stopped_) {
    std::optional<WatchEvent> next;
    if (!queue_.empty()) {
      next = std::move(queue_.front());
      queue_.pop_front();
    } else if (closed_ && !end_delivered_) {
      // next stays empty, which tells the sink of the end; the flag keeps a second Close from
      // sending it again.
      end_delivered_ = true;
    } else {
      break;
    }
    Sink sink = sink_;
    lk.unlock();
    sink(std::move(next));
    lk.lock();
  }
  delivering_ = false;
}

std::optional<WatchEvent> PushWatcher::Next() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_ || closed_ || !queue_.empty(); });
  if (stopped_ || queue_.empty()) return std::nullopt;
  WatchEvent ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

void PushWatcher::Stop() {
  std::function<void()> on_stop;
  // Declared outside the locked block, so the dropped events are destroyed after the mutex is
  // released.
  std::deque<WatchEvent> dropped;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    dropped.swap(queue_);
    on_stop = std::move(on_stop_);
  }
  cv_.notify_all();
  // Only the first Stop gets here, and without the mutex, so the callback can call Stopped or Push
  // without deadlock.
  if (on_stop) on_stop();
}

bool PushWatcher::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

size_t PushWatcher::Queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

namespace {

// Stops the shared watcher on destruction even while others still hold it. The pointer must not be
// null, since each method and the destructor go through it.
class SharedWatcherOwner final : public Watcher {
 public:
  explicit SharedWatcherOwner(std::shared_ptr<Watcher> w) : w_(std::move(w)) {}
  ~SharedWatcherOwner() override { w_->Stop(); }
  std::optional<WatchEvent> Next() override { return w_->Next(); }
  void Stop() override { w_->Stop(); }
  bool Deliver(Sink sink) override { return w_->Deliver(std::move(sink)); }

 private:
  std::shared_ptr<Watcher> w_;
};

}  // namespace

std::unique_ptr<Watcher> OwnSharedWatcher(std::shared_ptr<Watcher> watcher) {
  return std::make_unique<SharedWatcherOwner>(std::move(watcher));
}

bool QueueWatcher::Push(WatchEvent event) {
  if (stop_.stop_requested()) return false;
  return queue_.Push(std::move(event), stop_.get_token());
}

std::optional<WatchEvent> QueueWatcher::Next() {
  if (stop_.stop_requested()) return std::nullopt;
  auto ev = queue_.Pop(stop_.get_token());
  // Stop may arrive while Pop waits or just after it took an event; the reader then gets the end,
  // not the event.
  if (stop_.stop_requested()) return std::nullopt;
  return ev;
}

void QueueWatcher::Stop() {
  // Requested before the queue closes, so a Next woken by the close already sees the stop and
  // hands out nothing that is left.
  stop_.request_stop();
  queue_.Close();
}

}  // namespace velka::kube
