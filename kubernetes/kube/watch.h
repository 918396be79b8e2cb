#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kubernetes/kube/http.h"
#include "kubernetes/kube/object.h"
#include "shared/base/queue.h"

namespace velka::kube {

// The type of a watch event.
enum class EventType { kAdded, kModified, kDeleted, kBookmark, kError };

// "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR".
std::string_view EventTypeName(EventType type);
// The reverse; exact upper-case names only.
std::optional<EventType> ParseEventType(std::string_view name);

// One watch event. An ERROR event carries a Status object.
struct WatchEvent {
  EventType type = EventType::kAdded;
  ObjectPtr object;
};

// A stream of watch events. Next is called by one thread at a time; Stop from any thread.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Blocks for the next event; nullopt once the watch has ended (stopped, or the source ended).
  virtual std::optional<WatchEvent> Next() = 0;
  // Ends the watch and wakes a blocked Next. Idempotent.
  virtual void Stop() = 0;

  // Where a watch that delivers by itself hands its events: one call at a time, in order, on
  // the source's thread, which it must not hold up; nullopt once the watch has ended.
  using Sink = std::function<void(std::optional<WatchEvent>)>;
  // Makes the watcher hand every event (those queued first) to `sink` instead of Next; false
  // when this watcher can only be read with Next, is stopped, or delivers to a sink already.
  virtual bool Deliver(Sink) { return false; }
};

// How a StreamWatcher hands objects out.
enum class DecodeMode {
  // Objects of kinds the scheme knows are converted to their typed form (typed clients).
  kTyped,
  // Objects stay generic (dynamic clients).
  kUnstructured,
};

// Reads a watch body of newline-separated JSON events ({"type":…,"object":{…}}) on the
// caller's thread. An object that names no kind is taken as `expected`. A line that cannot be
// decoded gives one ERROR event (an InternalError Status) and then the end; the end of the
// body, a read failure after Stop, or Stop itself end the watch without an event.
class StreamWatcher final : public Watcher {
 public:
  StreamWatcher(std::unique_ptr<Body> body, const KindInfo* expected, DecodeMode mode = DecodeMode::kTyped,
                const Scheme* scheme = &DefaultScheme());
  // Closes the body.
  ~StreamWatcher() override;

  std::optional<WatchEvent> Next() override;
  // Closes the body (once), which ends a Read blocked in Next.
  void Stop() override;

 private:
  Result<WatchEvent> Decode(std::string_view line) const;
  WatchEvent DecodeFailure(std::string_view cause) const;

  std::unique_ptr<Body> body_;
  const KindInfo* expected_;
  DecodeMode mode_;
  const Scheme* scheme_;
  std::atomic<bool> stopped_{false};
  std::once_flag close_once_;
  // Reader state, touched only by the thread in Next.
  std::string buf_;
  size_t pos_ = 0;
  bool done_ = false;
};

// How a watch's objects are handed out: the kind an object that names none is taken as, and
// whether known kinds are converted to their typed form.
struct WatchDecoding {
  const KindInfo* expected = nullptr;
  DecodeMode mode = DecodeMode::kTyped;
  const Scheme* scheme = &DefaultScheme();
};

// The event object in the form `decoding` asks for, from the object as its source sent it. A
// Status stays a Status; fails when the object names no kind and none is expected, or when a
// known kind's conversion fails.
Result<ObjectPtr> DecodeWatchObject(const ObjectPtr& obj, const WatchDecoding& decoding);
// The ERROR event that ends a watch whose source sent something that could not be decoded.
WatchEvent WatchDecodeFailure(std::string_view cause);

// A watch whose source hands events over itself, already decoded, from its own thread or
// strand: Push never waits. A reader slower than the source lets events gather here rather
// than holding the source up; none is lost and the order stays. Stop tells the source once.
class PushWatcher final : public Watcher {
 public:
  // `on_stop` runs once, on the thread of the first Stop, without the watcher's lock.
  explicit PushWatcher(std::function<void()> on_stop = {}) : on_stop_(std::move(on_stop)) {}
  ~PushWatcher() override { Stop(); }
  PushWatcher(const PushWatcher&) = delete;
  PushWatcher& operator=(const PushWatcher&) = delete;

  // Queues the event; false (the event dropped) once the watcher is stopped or closed.
  bool Push(WatchEvent event);
  // The source's end: Next hands out what is queued and then reports the end.
  void Close();

  std::optional<WatchEvent> Next() override;
  // Drops what is queued and wakes Next; a sink hears nothing more.
  void Stop() override;
  bool Deliver(Sink sink) override;
  bool Stopped() const;
  size_t Queued() const;

 private:
  // Hands queued events to the sink until none is left; one caller at a time does it.
  void DrainToSink(std::unique_lock<std::mutex>& lk);

  mutable std::mutex mu_;
  Sink sink_;
  bool delivering_ = false;
  bool end_delivered_ = false;
  std::condition_variable cv_;
  std::deque<WatchEvent> queue_;
  bool closed_ = false;
  bool stopped_ = false;
  std::function<void()> on_stop_;
};

// Owns a watcher that others share: Stop on destruction, as a watcher owned alone would.
std::unique_ptr<Watcher> OwnSharedWatcher(std::shared_ptr<Watcher> watcher);

// A watcher fed by a producer through a bounded queue: for list-watch sources that relay
// events from elsewhere, and for tests.
class QueueWatcher final : public Watcher {
 public:
  explicit QueueWatcher(size_t capacity) : queue_(capacity) {}

  // Waits for room; false once the watcher is stopped or closed (the event is dropped).
  bool Push(WatchEvent event);
  // The producer's end: Next hands out what is queued and then reports the end.
  void Close() { queue_.Close(); }

  std::optional<WatchEvent> Next() override;
  // Drops what is queued, wakes Next and a blocked Push.
  void Stop() override;
  bool Stopped() const { return stop_.stop_requested(); }

 private:
  BoundedQueue<WatchEvent> queue_;
  std::stop_source stop_;
};

}  // namespace velka::kube
