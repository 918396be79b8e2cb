/*
 * Carries one request through its handler chain and builds the answer for the sink. SetRoute
 * supplies the chain that Next runs; what handlers write collects in body_ or pieces_, or goes
 * straight out once WriteChunk has begun a stream. When the chain is done, ChainReturned calls
 * Finish, or, after Defer, leaves that to Resume on whichever thread completes the answer.
 * resume_mu_ settles whether the chain's return or the resumption came first, and the server's
 * gate holds off resumptions once it is closed.
 */
#include "shared/http/context.h"

#include <arpa/inet.h>

#include "shared/base/json.h"
#include "shared/logger/logger.h"

namespace velka::http {
namespace {

constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
constexpr std::string_view kPlainContentType = "text/plain; charset=utf-8";

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Redirect puts the result inside a double-quoted href, where a bare quote would end the
// attribute.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool IsIP(std::string_view text) {
  // The longest textual IPv6 address has 45 characters, so the limit turns no address away; it
  // only bounds the copy, which inet_pton needs for its terminating null.
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    // The closing bracket must stand right before the last colon: in "[::1]:80" they are at 4 and
    // 5, which gives the host "::1".
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) return std::nullopt;
  } else {
    host = hp.substr(0, colon);
    // A second colon without brackets is ambiguous, so "::1:80" is refused. ":80" passes with an
    // empty host, and the port is not checked to be a number.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) return std::nullopt;
  }
  std::string_view port = hp.substr(colon + 1);
  if (port.find('[') != std::string_view::npos || port.find(']') != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(port));
}

RequestContext::RequestContext(Request request, Context ctx, ResponseSink* sink)
    : request_(std::move(request)), ctx_(std::move(ctx)), sink_(sink) {}

std::string RequestContext::Query(std::string_view key) const { return GetQuery(key).value_or(std::string()); }

std::optional<std::string> RequestContext::GetQuery(std::string_view key) const {
  for (const auto& [k, v] : request_.query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RequestContext::QueryArray(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : request_.query) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string RequestContext::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::string RequestContext::ClientIP() const {
  if (auto xff = request_.header.Lookup("X-Forwarded-For"); xff && !xff->empty()) {
    std::string_view rest = *xff;
    std::string first;
    bool all_ip = true;
    bool is_first = true;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = TrimBlanks(rest.substr(0, comma));
      if (!IsIP(item)) {
        all_ip = false;
        break;
      }
      if (is_first) first = std::string(item);
      is_first = false;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    if (all_ip) return first;
  }
  if (auto xri = request_.header.Lookup("X-Real-IP"); xri) {
    std::string_view item = TrimBlanks(*xri);
    if (IsIP(item)) return std::string(item);
  }
  if (auto hp = SplitHostPort(request_.remote_addr)) return hp->first;
  return {};
}

// The pointer refers to the stored value itself: adding other keys leaves it valid, but a later
// Set on the same key changes what it points to.
const std::any* RequestContext::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void RequestContext::Next() {
  if (!handlers_) return;
  // index_ is shared by nested calls, so no step runs twice. With two steps, if step 0 calls Next,
  // step 1 runs inside it and index_ becomes 2; back in the outer loop it becomes 3 and the loop
  // ends.
  ++index_;
  while (index_ < static_cast<int64_t>(handlers_->size())) {
    (*handlers_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

void RequestContext::Abort() { index_ = kAbortIndex; }

// Compared with >= because the loops in Next still increment index_ after an Abort; kAbortIndex is
// half the int64_t range, so this cannot overflow.
bool RequestContext::IsAborted() const { return index_ >= kAbortIndex; }

void RequestContext::Status(int code) {
  if (written_) return;
  status_ = code;
}

void RequestContext::JoinPieces() {
  if (!pieces_) return;
  // Assigning loses nothing, as pieces_ is only set while body_ is empty and later writes come
  // through here first.
  body_ = pieces_->Join();
  pieces_.reset();
}

void RequestContext::Write(std::string_view data) {
  written_ = true;
  JoinPieces();
  if (streaming_) {
    WriteChunk(data);
    return;
  }
  body_.append(data);
}

void RequestContext::Data(int code, std::string_view content_type, std::string_view data) {
  Status(code);
  // A content type the handler has already set wins over the caller's.
  if (!response_header_.Has("Content-Type")) response_header_.Set("Content-Type", std::string(content_type));
  if (!BodyAllowedForStatus(code)) {
    WriteHeaderNow();
    return;
  }
  Write(data);
}

void RequestContext::String(int code, std::string_view text) { Data(code, kPlainContentType, text); }

void RequestContext::JSON(int code, const nlohmann::ordered_json& value) { Data(code, kJSONContentType, DumpJson(value)); }

void RequestContext::JSON(int code, const nlohmann::json& value) {
  // Invalid UTF-8 is replaced with U+FFFD; the default handler of dump would throw instead.
  Data(code, kJSONContentType, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void RequestContext::TakeData(int code, std::string_view content_type, std::string data) {
  // Moving the text in would discard what was written before, so in these cases Data appends,
  // streams or drops it.
  if (streaming_ || !body_.empty() || pieces_ || !BodyAllowedForStatus(code)) {
    Data(code, content_type, data);
    return;
  }
  Status(code);
  if (!response_header_.Has("Content-Type")) response_header_.Set("Content-Type", std::string(content_type));
  written_ = true;
  body_ = std::move(data);
}

void RequestContext::JSONText(int code, std::string json_text) {
  TakeData(code, kJSONContentType, std::move(json_text));
}

void RequestContext::JSONPieces(int code, PiecedBody json_text) {
  if (streaming_ || !body_.empty() || pieces_ || !BodyAllowedForStatus(code)) {
    Data(code, kJSONContentType, json_text.Join());
    return;
  }
  Status(code);
  if (!response_header_.Has("Content-Type")) response_header_.Set("Content-Type", std::string(kJSONContentType));
  written_ = true;
  pieces_ = std::move(json_text);
}

void RequestContext::AbortWithStatus(int code) {
  // Must come before WriteHeaderNow, since Status is ignored once the answer counts as written.
  Status(code);
  WriteHeaderNow();
  Abort();
}

void RequestContext::AbortWithStatusJSON(int code, const nlohmann::ordered_json& value) {
  Abort();
  JSON(code, value);
}

void RequestContext::Redirect(int code, std::string_view location) {
  Status(code);
  response_header_.Set("Location", std::string(location));
  if (request_.method == "GET" || request_.method == "HEAD") {
    response_header_.Set("Content-Type", "text/html; charset=utf-8");
    Write("<a href=\"" + HTMLEscape(location) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  } else {
    WriteHeaderNow();
  }
}

void RequestContext::BeginEventStream() {
  if (sink_) sink_->MarkEventStream();
}

bool RequestContext::WriteChunk(std::string_view data) {
  if (!sink_ || finished_) return false;
  written_ = true;
  if (!streaming_) {
    streaming_ = true;
    // Pieces have to be in body_ before it is moved out below, or they would be missing from the
    // first chunk. With "ab" buffered and "cd" passed in, the sink gets "abcd".
    JoinPieces();
    // Whatever was buffered goes out first, with the status and header.
    std::string first = std::move(body_);
    // A moved-from string has an unspecified value, and BodySize still reads this one.
    body_.clear();
    first.append(data);
    return sink_->SendChunk(status_, response_header_, std::move(first));
  }
  return sink_->SendChunk(status_, response_header_, std::string(data));
}

void RequestContext::SetRoute(const HandlersChain* handlers, std::string full_path,
                              std::vector<std::pair<std::string, std::string>> params) {
  // Only the pointer is kept, so the chain must outlive its use here.
  handlers_ = handlers;
  full_path_ = std::move(full_path);
  params_ = std::move(params);
  index_ = -1;
}

std::shared_ptr<RequestContext> RequestContext::Make(Request request, Context ctx,
                                                     const std::shared_ptr<ResponseSink>& sink) {
  auto c = std::make_shared<RequestContext>(std::move(request), std::move(ctx), sink.get());
  c->weak_sink_ = sink;
  c->gate_ = sink->Gate();
  // Held weakly, since a shared handle to itself would keep the context alive for ever.
  c->self_ = c;
  return c;
}

ResumeFunc RequestContext::Defer() {
  auto self = self_.lock();
  if (!self || weak_sink_.expired()) return nullptr;
  deferred_ = true;
  // The returned function owns the context, which therefore lives at least as long as that
  // function does.
  return [self](std::function<void(RequestContext&)> fn) {
    {
      std::lock_guard lk(self->resume_mu_);
      // Until the chain has returned, its thread may still be using the context, so the completion
      // is parked for ChainReturned to run.
      if (!self->chain_returned_) {
        self->early_resume_ = std::move(fn);
        return;
      }
    }
    self->Resume(std::move(fn));
  };
}

void RequestContext::ChainReturned() {
  std::function<void(RequestContext&)> early;
  {
    std::lock_guard lk(resume_mu_);
    chain_returned_ = true;
    // Taken under the lock but run after it is released, because the completion is handler code
    // and resume_mu_ is not recursive.
    early = std::move(early_resume_);
  }
  if (!deferred_) {
    Finish();
    return;
  }
  if (early) Resume(std::move(early));
}

void RequestContext::Resume(std::function<void(RequestContext&)> fn) {
  auto self = self_.lock();
  if (!self) return;
  // The answer is finished and sent on this thread. The sink is held, and let go, only while the
  // server's loops stand: dropping it may drop its connection, whose socket belongs to a loop.
  std::shared_lock<std::shared_mutex> gate;
  if (gate_) {
    gate = std::shared_lock(gate_->mu);
    // Once the server has closed the gate the completion is dropped without being run.
    if (!gate_->open) return;
  }
  // Declared after `gate`, so it is destroyed first: the sink is let go while the gate is still
  // held.
  auto sink = weak_sink_.lock();
  if (!sink) return;
  // A fault in the completion does not escape, so Finish still sends an answer.
  ServeGuarded(*self, fn);
  Finish();
}

void ServeGuarded(RequestContext& c, const std::function<void(RequestContext&)>& step) {
  try {
    step(c);
  } catch (const std::exception& e) {
    logger::GetLogger().Error("http: panic serving request", "panic", std::string_view(e.what()));
    if (!c.Written()) c.Status(500);
  } catch (...) {
    logger::GetLogger().Error("http: panic serving request", "panic", std::string_view("unknown fault"));
    if (!c.Written()) c.Status(500);
  }
}

void RequestContext::WhenAnswered(std::function<void()> fn) {
  if (!deferred_ || finished_) {
    fn();
    return;
  }
  when_answered_.push_back(std::move(fn));
}

void RequestContext::Finish() {
  if (finished_) return;
  // These run before the body is moved to the sink, so they can still read its size and the
  // status.
  for (auto& fn : std::exchange(when_answered_, {})) fn();
  if (streaming_) {
    finished_ = true;
    if (sink_) sink_->EndStream();
    return;
  }
  // Set before sending, so that a second Finish returns at once.
  finished_ = true;
  written_ = true;
  if (!sink_) return;
  if (pieces_) {
    sink_->SendPieces(status_, response_header_, std::move(*pieces_));
    pieces_.reset();
    return;
  }
  sink_->SendResponse(status_, response_header_, std::move(body_));
}

}  // namespace velka::http
