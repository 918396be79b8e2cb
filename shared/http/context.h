#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/base/pieced_text.h"
#include "shared/base/context.h"
#include "shared/http/request.h"

namespace velka::http {

class RequestContext;

// A large answer assembled from stored texts goes to the socket as its pieces, without being
// copied into one buffer first.
using PiecedBody = PiecedText;

// One step of a request's chain: a middleware or the route's handler.
using HandlerFunc = std::function<void(RequestContext&)>;
using HandlersChain = std::vector<HandlerFunc>;
// Completes a deferred answer (RequestContext::Defer): call it once, from any thread, with what
// finishes the answer; that runs on the calling thread, which then sends the answer (itself when
// the connection lets it, so that the answer waits for no other thread).
using ResumeFunc = std::function<void(std::function<void(RequestContext&)>)>;

// Shared by a server and the answers it deferred: a resumption reaches the server's loops only
// while the gate is open, and the server closes it before its loops go, so that no other thread
// is left holding (and maybe last to drop) one of its connections. Resumptions hold it shared,
// so that they do not wait for one another.
struct ResumeGate {
  std::shared_mutex mu;
  bool open = true;
};

// Where the answer to one request goes: the request's connection.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sends a whole answer.
  virtual void SendResponse(int status, const Header& header, std::string body) = 0;
  // Sends a whole answer whose body is made of pieces; unless the sink writes them as they
  // are, they are joined into one text.
  virtual void SendPieces(int status, const Header& header, PiecedBody body) {
    SendResponse(status, header, body.Join());
  }
  // Sends a piece of a streamed answer at once, with the status and header before the first
  // piece; false once the client has gone or the stream was ended by the server.
  virtual bool SendChunk(int status, const Header& header, std::string data) = 0;
  // Ends a streamed answer.
  virtual void EndStream() = 0;
  // Makes the request an event stream, which a server shutdown ends by cancelling its Context.
  virtual void MarkEventStream() = 0;
  // The gate of the server the sink belongs to; none for sinks without a loop of their own.
  virtual std::shared_ptr<ResumeGate> Gate() const { return nullptr; }
};

// A request on its way through the chain: the request, its Context and values, the route's
// parameters and the answer being built. Belongs to one thread at a time: the one that runs the
// chain, then, for a deferred answer, the one that completes it.
class RequestContext {
 public:
  RequestContext(Request request, Context ctx, ResponseSink* sink);
  // A context that can be deferred. It does not keep `sink`: whoever made the sink keeps it until
  // the answer is written or can no longer be, and a resumption after that is dropped.
  static std::shared_ptr<RequestContext> Make(Request request, Context ctx, const std::shared_ptr<ResponseSink>& sink);
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // --- the request
  const Request& Req() const { return request_; }
  const std::string& Method() const { return request_.method; }
  // The decoded path without the query.
  const std::string& Path() const { return request_.path; }
  const std::string& Body() const { return request_.body; }
  // The first value of a query parameter, "" when absent.
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::vector<std::string> QueryArray(std::string_view key) const;
  // The first value of a request header, "" when absent.
  std::string GetHeader(std::string_view name) const { return request_.header.Get(name); }
  // A path parameter of the matched route (":name" or "*name"), "" when absent.
  std::string Param(std::string_view name) const;
  // The matched route's pattern as registered ("/kv/:bucket/:key"); "" when none matched.
  const std::string& FullPath() const { return full_path_; }
  // The client's address: the leftmost X-Forwarded-For entry when every entry is an IP
  // address, else X-Real-IP when it is one, else the peer address.
  std::string ClientIP() const;

  // --- values that live for the request
  const Context& Ctx() const { return ctx_; }
  void SetCtx(Context ctx) { ctx_ = std::move(ctx); }
  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  // The value under `key`, or nullptr.
  const std::any* Get(const std::string& key) const;

  // --- the chain
  // Runs the remaining steps; control comes back after them.
  void Next();
  // No later step runs; the earlier ones still finish.
  void Abort();
  bool IsAborted() const;

  // --- the answer
  // Sets the status unless the answer has already been written.
  void Status(int code);
  int StatusCode() const { return status_; }
  Header& ResponseHeader() { return response_header_; }
  const Header& ResponseHeader() const { return response_header_; }
  // Whether the status (and perhaps a body) has been committed.
  bool Written() const { return written_; }
  // Commits the status with no body yet.
  void WriteHeaderNow() { written_ = true; }
  // Appends to the body, committing the status.
  void Write(std::string_view data);
  size_t BodySize() const { return pieces_ ? pieces_->Size() : body_.size(); }
  void Data(int code, std::string_view content_type, std::string_view data);
  // Plain text, "text/plain; charset=utf-8" unless a content type is set.
  void String(int code, std::string_view text);
  // Compact JSON, "application/json; charset=utf-8" unless a content type is set.
  void JSON(int code, const nlohmann::ordered_json& value);
  void JSON(int code, const nlohmann::json& value);
  // Already encoded JSON text. Taken by value: an answer built for this request moves into the
  // response as it is, without a copy.
  void JSONText(int code, std::string json_text);
  // Already encoded JSON text in pieces, written as they stand when nothing else was written.
  void JSONPieces(int code, PiecedBody json_text);
  void AbortWithStatus(int code);
  void AbortWithStatusJSON(int code, const nlohmann::ordered_json& value);
  // A redirect answer with a small HTML body for GET.
  void Redirect(int code, std::string_view location);

  // --- streamed answers
  // Declares the request an event stream: a server shutdown ends it by cancelling Ctx().
  void BeginEventStream();
  // Sends a piece of the answer at once (status and header go with the first piece); false
  // once the client has gone or the server ended the stream.
  bool WriteChunk(std::string_view data);
  bool Streaming() const { return streaming_; }

  // --- answers completed later
  // Keeps the request open after its chain returns, so that a handler which waits for something
  // without a thread answers when it arrives: the returned function completes the answer (see
  // ResumeFunc), never before the chain has returned. Empty for a context that cannot outlive
  // its chain (one not made by Make): its handler answers before returning.
  ResumeFunc Defer();
  bool Deferred() const { return deferred_; }
  // Runs `fn` when the answer is about to be sent: at once for an answer already given, later
  // for a deferred one. For steps that report on the answer after the chain.
  void WhenAnswered(std::function<void()> fn);

  // --- used by the engine
  void SetRoute(const HandlersChain* handlers, std::string full_path,
                std::vector<std::pair<std::string, std::string>> params);
  // Sends what the chain produced (a streamed answer is ended).
  void Finish();
  bool Finished() const { return finished_; }
  // The chain has returned: the answer is sent, or, when deferred, left to its resumption.
  void ChainReturned();

 private:
  static constexpr int64_t kAbortIndex = INT64_MAX / 2;

  // Data for a whole body that is handed over: it becomes the body unless one was begun.
  void TakeData(int code, std::string_view content_type, std::string data);
  // A pieced body that is written to afterwards becomes an ordinary one first.
  void JoinPieces();

  // Runs the resumption and sends the answer.
  void Resume(std::function<void(RequestContext&)> fn);

  Request request_;
  Context ctx_;
  ResponseSink* sink_;
  // Set by Make: the sink and this context's own handle, for deferred answers.
  std::weak_ptr<ResponseSink> weak_sink_;
  std::weak_ptr<RequestContext> self_;
  std::shared_ptr<ResumeGate> gate_;
  bool deferred_ = false;
  std::vector<std::function<void()>> when_answered_;
  // A resumption that came before the chain returned waits here.
  std::mutex resume_mu_;
  bool chain_returned_ = false;
  std::function<void(RequestContext&)> early_resume_;
  std::map<std::string, std::any, std::less<>> values_;
  const HandlersChain* handlers_ = nullptr;
  int64_t index_ = -1;
  std::string full_path_;
  std::vector<std::pair<std::string, std::string>> params_;

  int status_ = 200;
  Header response_header_;
  std::string body_;
  // Set instead of body_ by JSONPieces.
  std::optional<PiecedBody> pieces_;
  bool written_ = false;
  bool streaming_ = false;
  bool finished_ = false;
};

// Runs one step of serving `c`: a fault escaping it is logged and, when nothing was written yet,
// answered 500.
void ServeGuarded(RequestContext& c, const std::function<void(RequestContext&)>& step);

// Whether the text is an IPv4 or IPv6 address.
bool IsIP(std::string_view text);
// Splits "host:port" / "[v6]:port" / ":port"; nullopt when the text is not of that form.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace velka::http
