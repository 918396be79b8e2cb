#pragma once

#include <atomic>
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
