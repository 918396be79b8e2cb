#include "kubernetes/kube/watch.h"

#include <fmt/format.h>

#include "kubernetes/kube/errors.h"
#include "shared/base/json.h"

namespace velka::kube {

namespace {

constexpr size_t kReadChunk = 16 * 1024;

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
  std::call_once(close_once_, [this] {
    if (body_) (void)body_->Close();
  });
}

std::optional<WatchEvent> StreamWatcher::Next() {
  while (!done_ && !stopped_.load()) {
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
      if (stopped_.load()) break;
      return std::move(*ev);
    }
    // Keep only the unfinished line before reading more.
    buf_.erase(0, pos_);
    pos_ = 0;
    if (!body_) {
      done_ = true;
      break;
    }
    size_t old = buf_.size();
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
  ObjectPtr out = *obj;
  if (out->Kind().empty()) {
    if (expected_ == nullptr) return Fail("unable to decode watch event: Object 'Kind' is missing");
    auto stamped = WithGVK(out, {expected_->gvk.group, expected_->gvk.version, expected_->gvk.kind});
    if (!stamped) return Fail(fmt::format("unable to decode watch event: {}", stamped.error().Message()));
    out = *stamped;
  }
  if (mode_ == DecodeMode::kTyped) {
    const KindInfo* kind = out->IsStatus() ? &kinds::Status() : scheme_->ByAPIVersionKind(out->APIVersion(), out->Kind());
    if (kind == nullptr && expected_ != nullptr && out->Kind() == expected_->gvk.kind &&
        (out->APIVersion().empty() || out->APIVersion() == expected_->gvk.APIVersion())) {
      kind = expected_;
    }
    if (kind != nullptr) {
      auto typed = ToTyped(out, *kind);
      if (!typed) return Fail(fmt::format("unable to decode watch event: {}", typed.error().Message()));
      out = *typed;
    }
  }
  return WatchEvent{*type, std::move(out)};
}

WatchEvent StreamWatcher::DecodeFailure(std::string_view cause) const {
  std::string message = fmt::format("unable to decode an event from the watch stream: {}", cause);
  ApiStatus st = GenericServerResponseStatus(500, "GET", {}, "", message, 0, true);
  st.details->causes.push_back({"ClientWatchDecoding", message, ""});
  return WatchEvent{EventType::kError, st.ToObject()};
}

bool QueueWatcher::Push(WatchEvent event) {
  if (stop_.stop_requested()) return false;
  return queue_.Push(std::move(event), stop_.get_token());
}

std::optional<WatchEvent> QueueWatcher::Next() {
  if (stop_.stop_requested()) return std::nullopt;
  auto ev = queue_.Pop(stop_.get_token());
  if (stop_.stop_requested()) return std::nullopt;
  return ev;
}

void QueueWatcher::Stop() {
  stop_.request_stop();
  queue_.Close();
}

}  // namespace velka::kube
