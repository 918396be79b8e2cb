#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kubernetes/kube/http.h"
#include "kubernetes/kube/object.h"
#include "kubernetes/kube/watch.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace velka::kube {

// The problems that keep `name` from being one path segment ("may not be '..'", "may not
// contain '/'"); empty when it is fine.
std::vector<std::string> IsValidPathSegmentName(std::string_view name);

// The user agent sent when a configuration names none.
std::string DefaultUserAgent();

// Where and how a client talks to an API server.
struct RestConfig {
  // Scheme, host and optional path prefix, kept as given ("http://localhost:00000").
  std::string host;
  // "/api" for the core group, "/apis" for the others; set by the clients per group version.
  std::string api_path;
  GroupVersion group_version;
  std::string content_type = "application/json";
  std::string accept_content_types = "application/json";
  // Empty: DefaultUserAgent().
  std::string user_agent;
  // Carries every request; required.
  std::shared_ptr<Transport> transport;
};

// Options of list and watch calls, written as query parameters (unset members are left out).
struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  bool watch = false;
  bool allow_watch_bookmarks = false;
  std::string resource_version;
  std::string resource_version_match;
  std::optional<int64_t> timeout_seconds;
  int64_t limit = 0;
  std::string continue_token;

  void AddTo(Query& q) const;
};

// Options of get calls.
struct GetOptions {
  std::string resource_version;

  void AddTo(Query& q) const;
};

// Options of a pod log read, written as query parameters and as JSON (unset members left out).
struct PodLogOptions {
  std::string container;
  bool follow = false;
  bool previous = false;
  std::optional<int64_t> since_seconds;
  // Sent in whole seconds, UTC.
  std::optional<Time> since_time;
  bool timestamps = false;
  std::optional<int64_t> tail_lines;
  std::optional<int64_t> limit_bytes;
  bool insecure_skip_tls_verify_backend = false;
  std::optional<std::string> stream;

  void AddTo(Query& q) const;
  Json ToJson() const;
};

class Request;

// A REST client of one group version over one configuration. Immutable; shared by the
// requests it makes; safe from any thread.
class RestClient : public std::enable_shared_from_this<RestClient> {
 public:
  // Fails without a transport or with a host that is not a URL or host:port pair.
  static Result<std::shared_ptr<const RestClient>> New(RestConfig config);

  Request Verb(std::string method) const;
  Request Get() const;

  const RestConfig& Config() const { return config_; }
  // The URL every path of this client starts with (host, prefix, api path, group, version).
  const Url& Base() const { return base_; }
  // The path prefix that the host itself carries ("" for "http://localhost:00000").
  const std::string& HostPath() const { return host_path_; }

 private:
  RestClient(RestConfig config, Url base, std::string host_path)
      : config_(std::move(config)), base_(std::move(base)), host_path_(std::move(host_path)) {}
  RestConfig config_;
  Url base_;
  std::string host_path_;
};

// The outcome of a request: the response's status and body, or the error that kept it.
class RestResult {
 public:
  // The request's error; for a non-2xx response with a Status body, the Status's error.
  std::optional<Error> Err() const;
  // The body, or the request's error.
  Result<std::string> Raw() const;
  // Decodes one object. An object that names no kind is taken as `expected`; a Status other
  // than Success is returned as its error. `typed` converts it into `expected`'s typed form.
  Result<ObjectPtr> Into(const KindInfo* expected, bool typed = true) const;
  // Decodes a list; items without kind get the list's item kind. `item_kind` supplies the list
  // kind when the body names none; `typed` converts every item into `item_kind`'s typed form.
  Result<ObjectList> IntoList(const KindInfo* item_kind, bool typed = true) const;

  int StatusCode() const { return status_code_; }
  const std::string& Body() const { return body_; }
  const std::string& ContentType() const { return content_type_; }

 private:
  friend class Request;
  Result<Json> DecodeBody() const;

  std::optional<Error> err_;
  std::string body_;
  std::string content_type_;
  int status_code_ = 0;
  bool decodable_ = false;
};

// One request being built. Path parts are validated as they are set; the first problem is
// kept and returned by every call that would send the request.
class Request {
 public:
  Request(std::shared_ptr<const RestClient> client, std::string verb);

  // An empty namespace addresses all namespaces (the segment is left out).
  Request& Namespace(std::string_view ns);
  Request& NamespaceIfScoped(std::string_view ns, bool scoped);
  Request& Resource(std::string_view resource);
  Request& Name(std::string_view name);
  Request& SubResource(std::string_view subresource);
  // Replaces the path prefix of the client (the api path and group version) with `prefix`.
  Request& AbsPrefix(std::string prefix);
  Request& Param(std::string_view key, std::string value);
  Request& Params(const ListOptions& opts);
  Request& Params(const GetOptions& opts);
  Request& Params(const PodLogOptions& opts);
  Request& SetHeader(std::string_view key, std::string value);
  Request& Body(std::string body);

  // The full URL, or the first problem of the building.
  Result<Url> URL() const;

  // Sends the request and reads the whole response; nothing is retried and redirects are not
  // followed. Transport failures read `<Method> "<url>": <cause>`.
  RestResult Do(const Context& ctx) const;
  // The same without a waiting thread: `done` runs once with Do's result, on the thread that
  // completes the exchange (this one when the transport cannot wait without a thread).
  void DoAsync(const Context& ctx, std::function<void(RestResult)> done) const;
  // The body of a 2xx response; any other status gives the error the standard client makes
  // from the status code without reading a Status from the body.
  Result<std::string> DoRaw(const Context& ctx) const;
  // Opens a watch. A 200 response becomes a StreamWatcher over its body; any other answer
  // becomes an error (a Status error when the body holds one).
  Result<std::unique_ptr<Watcher>> Watch(const Context& ctx, const KindInfo* expected,
                                         DecodeMode mode = DecodeMode::kTyped) const;

 private:
  // The request as the transport takes it; fails when the URL is bad or the context has ended.
  Result<HttpRequest> Build(const Context& ctx) const;
  Result<HttpResponse> Send(const Context& ctx, Url* url) const;
  // Reads and closes the body of a non-watch response.
  RestResult Finish(HttpResponse& resp) const;
  Error UnstructuredError(int code, std::string_view content_type, std::string_view body,
                          const Headers& headers) const;
  void SetErr(Error err);

  std::shared_ptr<const RestClient> client_;
  std::string verb_;
  std::string path_prefix_;
  std::string namespace_;
  bool namespace_set_ = false;
  std::string resource_;
  std::string name_;
  std::string subresource_;
  Query params_;
  Headers headers_;
  std::string body_;
  std::optional<Error> err_;
};

}  // namespace velka::kube
