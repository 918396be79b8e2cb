/*
 * Builds Kubernetes API requests, sends them through the configured transport and turns the
 * replies into objects, lists or errors. RestClient::New reduces the configuration to one base
 * URL, whose path each Request starts from. The chained setters record the first mistake instead
 * of reporting it, and it surfaces in URL(), which Build calls before anything is sent. Do and
 * DoAsync end in Finish, which stores body, status and error in a RestResult; the JSON is parsed
 * only when the caller asks that result for its error or its content.
 */
#include "kubernetes/kube/rest.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kubernetes/kube/errors.h"
#include "shared/base/json.h"

namespace velka::kube {

namespace {

// The standard client caps the server text it puts into an error.
constexpr size_t kMaxUnstructuredResponseTextBytes = 2048;

std::string FormatProblems(const std::vector<std::string>& problems) {
  return fmt::format("[{}]", fmt::join(problems, " "));
}

// "GET" -> "Get", as the HTTP client names the operation in its errors.
std::string OperationName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

Error UrlError(std::string_view method, const Url& url, const Error& cause) {
  return Error(fmt::format("{} {}: {}", OperationName(method), Quote(url.String()), cause.Message()), cause);
}

// Cuts the parameters, trims blanks and lowers the case, so "Application/JSON; charset=utf-8"
// becomes "application/json" and can be compared directly. A blank header gives an empty string.
std::string MediaType(std::string_view content_type) {
  std::string_view mt = content_type.substr(0, content_type.find(';'));
  size_t b = mt.find_first_not_of(" \t");
  size_t e = mt.find_last_not_of(" \t");
  std::string out = b == std::string_view::npos ? std::string() : std::string(mt.substr(b, e - b + 1));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsJsonMediaType(std::string_view media_type) { return media_type == "application/json"; }

int RetryAfterSeconds(const Headers& headers) {
  std::string v = headers.Get("Retry-After");
  // Nine digits at most keep std::stoi inside the int range. The date form of the header is not
  // all digits, so it counts as no delay, like a missing header.
  if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), ::isdigit)) return 0;
  return std::stoi(v);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // An empty part adds no slash, which lets URL() join a name or subresource that was never set.
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.empty() || out.back() != '/') out += '/';
  out += b;
  return out;
}

}  // namespace

// A bare "." or ".." is reported alone, while the other checks add up: "a/b%c" gives two problems.
// An empty name passes, so callers that need one must check for it themselves.
std::vector<std::string> IsValidPathSegmentName(std::string_view name) {
  for (std::string_view illegal : {".", ".."}) {
    if (name == illegal) return {fmt::format("may not be '{}'", illegal)};
  }
  std::vector<std::string> problems;
  for (std::string_view illegal : {"/", "%"}) {
    if (name.find(illegal) != std::string_view::npos) problems.push_back(fmt::format("may not contain '{}'", illegal));
  }
  return problems;
}

std::string DefaultUserAgent() { return "velka-proxy (linux) kube-client"; }

void ListOptions::AddTo(Query& q) const {
  if (!label_selector.empty()) q.Set("labelSelector", label_selector);
  if (!field_selector.empty()) q.Set("fieldSelector", field_selector);
  if (watch) q.Set("watch", "true");
  if (allow_watch_bookmarks) q.Set("allowWatchBookmarks", "true");
  if (!resource_version.empty()) q.Set("resourceVersion", resource_version);
  if (!resource_version_match.empty()) q.Set("resourceVersionMatch", resource_version_match);
  // Optional numbers are sent whenever they are set, even as zero, whereas a limit of 0 means that
  // no limit is sent.
  if (timeout_seconds) q.Set("timeoutSeconds", std::to_string(*timeout_seconds));
  if (limit != 0) q.Set("limit", std::to_string(limit));
  if (!continue_token.empty()) q.Set("continue", continue_token);
}

void GetOptions::AddTo(Query& q) const {
  if (!resource_version.empty()) q.Set("resourceVersion", resource_version);
}

void PodLogOptions::AddTo(Query& q) const {
  if (!container.empty()) q.Set("container", container);
  if (follow) q.Set("follow", "true");
  if (previous) q.Set("previous", "true");
  if (since_seconds) q.Set("sinceSeconds", std::to_string(*since_seconds));
  if (since_time) q.Set("sinceTime", since_time->UTC().FormatRFC3339());
  if (timestamps) q.Set("timestamps", "true");
  if (tail_lines) q.Set("tailLines", std::to_string(*tail_lines));
  if (limit_bytes) q.Set("limitBytes", std::to_string(*limit_bytes));
  if (insecure_skip_tls_verify_backend) q.Set("insecureSkipTLSVerifyBackend", "true");
  if (stream) q.Set("stream", *stream);
}

// Uses the same keys and conditions as AddTo, but keeps numbers and booleans as JSON values
// instead of text. A new option has to be added in both places to appear in both forms.
Json PodLogOptions::ToJson() const {
  Json j = Json::object();
  if (!container.empty()) j["container"] = container;
  if (follow) j["follow"] = true;
  if (previous) j["previous"] = true;
  if (since_seconds) j["sinceSeconds"] = *since_seconds;
  if (since_time) j["sinceTime"] = since_time->UTC().FormatRFC3339();
  if (timestamps) j["timestamps"] = true;
  if (tail_lines) j["tailLines"] = *tail_lines;
  if (limit_bytes) j["limitBytes"] = *limit_bytes;
  if (insecure_skip_tls_verify_backend) j["insecureSkipTLSVerifyBackend"] = true;
  if (stream) j["stream"] = *stream;
  return j;
}

Result<std::shared_ptr<const RestClient>> RestClient::New(RestConfig config) {
  if (!config.transport) return Fail("a transport is required");
  std::string host = config.host;
  if (host.empty()) return Fail(fmt::format("host must be a URL or a host:port pair: {}", Quote(host)));
  // The scheme must be there before parsing, so that "localhost:8080" is read as host and port.
  // Plain http is assumed when none is given.
  if (host.find("://") == std::string::npos) host = "http://" + host;
  auto base = Url::Parse(host);
  if (!base || base->host.empty()) {
    return Fail(fmt::format("host must be a URL or a host:port pair: {}", Quote(config.host)));
  }
  base->raw_query.clear();
  std::string path = base->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Kept before the API parts are added, because AbsPrefix later swaps those parts but must keep
  // the path that came with the host.
  std::string host_path = path;
  // Empty parts are skipped. Host path "/base" with "/apis", "apps" and "v1" gives
  // "/base/apis/apps/v1"; no host path with "/api", an empty group and "v1" gives "/api/v1".
  for (std::string_view part : {std::string_view(config.api_path), std::string_view(config.group_version.group),
                                std::string_view(config.group_version.version)}) {
    while (!part.empty() && part.front() == '/') part.remove_prefix(1);
    if (!part.empty()) path = JoinPath(path.empty() ? "/" : path, part);
  }
  base->path = std::move(path);
  if (config.user_agent.empty()) config.user_agent = DefaultUserAgent();
  return std::shared_ptr<const RestClient>(new RestClient(std::move(config), std::move(*base), std::move(host_path)));
}

// The request shares ownership of the client, so it may outlive the caller's pointer.
// shared_from_this needs a client already held by a shared_ptr, which is how New hands it out.
Request RestClient::Verb(std::string method) const { return Request(shared_from_this(), std::move(method)); }
Request RestClient::Get() const { return Verb("GET"); }

Request::Request(std::shared_ptr<const RestClient> client, std::string verb)
    : client_(std::move(client)), verb_(std::move(verb)) {
  path_prefix_ = client_->Base().path;
  const RestConfig& c = client_->Config();
  if (!c.accept_content_types.empty()) {
    headers_.Set("Accept", c.accept_content_types);
  } else if (!c.content_type.empty()) {
    headers_.Set("Accept", c.content_type + ", */*");
  }
  if (!c.user_agent.empty()) headers_.Set("User-Agent", c.user_agent);
}

// Keeps the first error only, since later ones in a chain are often just its consequences.
void Request::SetErr(Error err) {
  if (!err_) err_ = std::move(err);
}

Request& Request::Namespace(std::string_view ns) {
  if (err_) return *this;
  if (namespace_set_) {
    SetErr(Errorf("namespace already set to {}, cannot change to {}", Quote(namespace_), Quote(ns)));
    return *this;
  }
  if (auto problems = IsValidPathSegmentName(ns); !problems.empty()) {
    SetErr(Errorf("invalid namespace {}: {}", Quote(ns), FormatProblems(problems)));
    return *this;
  }
  // A separate flag records the call because an empty namespace is accepted: it counts as set, so
  // a second call fails, yet URL() leaves it out of the path.
  namespace_set_ = true;
  namespace_ = std::string(ns);
  return *this;
}

Request& Request::NamespaceIfScoped(std::string_view ns, bool scoped) {
  if (scoped) return Namespace(ns);
  return *this;
}

Request& Request::Resource(std::string_view resource) {
  if (err_) return *this;
  if (!resource_.empty()) {
    SetErr(Errorf("resource already set to {}, cannot change to {}", Quote(resource_), Quote(resource)));
    return *this;
  }
  if (auto problems = IsValidPathSegmentName(resource); !problems.empty()) {
    SetErr(Errorf("invalid resource {}: {}", Quote(resource), FormatProblems(problems)));
    return *this;
  }
  resource_ = std::string(resource);
  return *this;
}

Request& Request::Name(std::string_view name) {
  if (err_) return *this;
  // The empty name is refused here because the segment check lets it through, and URL() would then
  // silently address the whole collection instead of one object.
  if (name.empty()) {
    SetErr(Error("resource name may not be empty"));
    return *this;
  }
  if (!name_.empty()) {
    SetErr(Errorf("resource name already set to {}, cannot change to {}", Quote(name_), Quote(name)));
    return *this;
  }
  if (auto problems = IsValidPathSegmentName(name); !problems.empty()) {
    SetErr(Errorf("invalid resource name {}: {}", Quote(name), FormatProblems(problems)));
    return *this;
  }
  name_ = std::string(name);
  return *this;
}

Request& Request::SubResource(std::string_view subresource) {
  if (err_) return *this;
  if (!subresource_.empty()) {
    SetErr(Errorf("subresource already set to {}, cannot change to {}", Quote(subresource_), Quote(subresource)));
    return *this;
  }
  if (auto problems = IsValidPathSegmentName(subresource); !problems.empty()) {
    SetErr(Errorf("invalid subresource {}: {}", Quote(subresource), FormatProblems(problems)));
    return *this;
  }
  subresource_ = std::string(subresource);
  return *this;
}

// With host path "/base", the prefix "/version" gives "/base/version"; without a host path it
// gives "/version". Leading slashes are dropped first so that the join does not double them.
Request& Request::AbsPrefix(std::string prefix) {
  // The client's own prefix is replaced; the host's path prefix stays.
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  const std::string& host_path = client_->HostPath();
  path_prefix_ = JoinPath(host_path.empty() ? "/" : host_path, prefix);
  return *this;
}

Request& Request::Param(std::string_view key, std::string value) {
  params_.Add(key, std::move(value));
  return *this;
}

Request& Request::Params(const ListOptions& opts) {
  opts.AddTo(params_);
  return *this;
}

Request& Request::Params(const GetOptions& opts) {
  opts.AddTo(params_);
  return *this;
}

Request& Request::Params(const PodLogOptions& opts) {
  opts.AddTo(params_);
  return *this;
}

Request& Request::SetHeader(std::string_view key, std::string value) {
  headers_.Set(key, std::move(value));
  return *this;
}

Request& Request::Body(std::string body) {
  body_ = std::move(body);
  if (!client_->Config().content_type.empty()) headers_.Set("Content-Type", client_->Config().content_type);
  return *this;
}

// Reports the error saved by the setters, then joins the parts in the order the API expects.
// Prefix "/api/v1", namespace "default", resource "Pods", name "web" and subresource "log" give
// "/api/v1/namespaces/default/pods/web/log". The resource is lowered only in the path; error
// details keep the caller's spelling.
Result<Url> Request::URL() const {
  if (err_) return Fail(*err_);
  Url url = client_->Base();
  std::string path = path_prefix_;
  if (namespace_set_ && !namespace_.empty()) path = JoinPath(JoinPath(path, "namespaces"), namespace_);
  if (!resource_.empty()) {
    std::string lower = resource_;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    path = JoinPath(path, lower);
  }
  path = JoinPath(JoinPath(path, name_), subresource_);
  url.path = std::move(path);
  url.raw_query = params_.Encode();
  return url;
}

Result<HttpRequest> Request::Build(const Context& ctx) const {
  auto url = URL();
  if (!url) return Fail(url.error());
  // A context that has already ended stops the request before the transport sees it, with the same
  // error form as a failed round trip.
  if (auto done = ctx.Err()) return Fail(UrlError(verb_, *url, *done));
  HttpRequest req;
  req.method = verb_;
  req.url = std::move(*url);
  req.headers = headers_;
  req.body = body_;
  req.ctx = ctx;
  return req;
}

// Writes the URL as soon as the request is built, so it is filled in even when the round trip
// fails. url_out must not be null.
Result<HttpResponse> Request::Send(const Context& ctx, Url* url_out) const {
  auto req = Build(ctx);
  if (!req) return Fail(req.error());
  *url_out = req->url;
  auto resp = client_->Config().transport->RoundTrip(*req);
  if (!resp) return Fail(UrlError(verb_, req->url, resp.error()));
  // Callers read and close the body without checking it, so a reply without one gets an empty body
  // here.
  if (!resp->body) resp->body = std::make_unique<StringBody>("");
  return resp;
}

// Only a text reply lends its words to the error, cut to the byte cap before trimming. Other
// types, JSON included, pass "unknown"; for JSON, RestResult::Err can later put the server's own
// Status in its place.
Error Request::UnstructuredError(int code, std::string_view content_type, std::string_view body,
                                 const Headers& headers) const {
  std::string message = "unknown";
  if (MediaType(content_type).starts_with("text/")) {
    std::string_view text = body.substr(0, kMaxUnstructuredResponseTextBytes);
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    message = b == std::string_view::npos ? std::string() : std::string(text.substr(b, e - b + 1));
  }
  GroupResource resource;
  if (!resource_.empty()) resource = {client_->Config().group_version.group, resource_};
  return NewGenericServerResponse(code, verb_, resource, name_, message, RetryAfterSeconds(headers), true);
}

RestResult Request::Do(const Context& ctx) const {
  Url url;
  auto resp = Send(ctx, &url);
  if (!resp) {
    RestResult result;
    result.err_ = resp.error();
    return result;
  }
  return Finish(*resp);
}

void Request::DoAsync(const Context& ctx, std::function<void(RestResult)> done) const {
  auto req = Build(ctx);
  if (!req) {
    RestResult result;
    result.err_ = req.error();
    // When the request cannot be built, the callback runs at once on the calling thread, before
    // DoAsync returns. Callers must not hold a lock that the callback takes.
    done(std::move(result));
    return;
  }
  Url url = req->url;
  client_->Config().transport->RoundTripAsync(
      *req, [self = *this, url = std::move(url), done = std::move(done)](Result<HttpResponse> resp) {
        if (!resp) {
          RestResult result;
          result.err_ = UrlError(self.verb_, url, resp.error());
          done(std::move(result));
          return;
        }
        if (!resp->body) resp->body = std::make_unique<StringBody>("");
        done(self.Finish(*resp));
      });
}

// Reads the whole body and closes it before judging the status. The body is stored even for a
// failing code, since Err() needs it to find a Status.
RestResult Request::Finish(HttpResponse& resp) const {
  RestResult result;
  auto body = ReadAll(*resp.body);
  (void)resp.body->Close();
  if (!body) {
    result.err_ = Error(fmt::format("unexpected error when reading response body. Please retry. Original error: {}",
                                    body.error().Message()),
                        body.error());
    return result;
  }
  result.body_ = std::move(*body);
  result.status_code_ = resp.status_code;
  result.content_type_ = resp.headers.Get("Content-Type");
  // A reply that names no type is taken to have the configured one, which then decides whether it
  // may be decoded.
  if (result.content_type_.empty()) result.content_type_ = client_->Config().content_type;
  result.decodable_ = IsJsonMediaType(MediaType(result.content_type_));
  int code = resp.status_code;
  // Only 200 to 206 count as success, so 207 or a redirect that reaches this point becomes an
  // error.
  if (code < 200 || code > 206) {
    result.err_ = UnstructuredError(code, result.content_type_, result.body_, resp.headers);
  }
  return result;
}

// Returns the bytes whatever their type. A failing code gives the generic error directly, without
// looking for a Status in the body.
Result<std::string> Request::DoRaw(const Context& ctx) const {
  Url url;
  auto resp = Send(ctx, &url);
  if (!resp) return Fail(resp.error());
  auto body = ReadAll(*resp->body);
  (void)resp->body->Close();
  if (!body) return Fail(body.error());
  int code = resp->status_code;
  if (code < 200 || code > 206) {
    return Fail(UnstructuredError(code, resp->headers.Get("Content-Type"), *body, resp->headers));
  }
  return std::move(*body);
}

Result<std::unique_ptr<Watcher>> Request::Watch(const Context& ctx, const KindInfo* expected, DecodeMode mode) const {
  const auto& transport = client_->Config().transport;
  // A transport that pushes watches receives the built request together with the decoding choice
  // and makes the watcher itself. Otherwise the reply to an ordinary request is read as a stream.
  if (transport->PushesWatches()) {
    auto req = Build(ctx);
    if (!req) return Fail(req.error());
    auto w = transport->OpenWatch(*req, WatchDecoding{expected, mode});
    if (!w) return Fail(UrlError(verb_, req->url, w.error()));
    return w;
  }
  Url url;
  auto resp = Send(ctx, &url);
  if (!resp) return Fail(resp.error());
  if (resp->status_code == 200) {
    std::string content_type = resp->headers.Get("Content-Type");
    std::string media = MediaType(content_type);
    // A missing content type is accepted as JSON. Any other type is refused before a watcher
    // exists, so the body is closed here.
    if (!media.empty() && !IsJsonMediaType(media)) {
      (void)resp->body->Close();
      return Fail(fmt::format("no stream serializers registered for {}", media));
    }
    // The watcher takes over the open body, which is why it is not read or closed on this path.
    return std::unique_ptr<Watcher>(std::make_unique<StreamWatcher>(std::move(resp->body), expected, mode));
  }
  RestResult result = Finish(*resp);
  if (auto err = result.Err()) return Fail(*err);
  // Reached by success codes other than 200, such as 204, for which Finish records no error
  // although no watch was opened.
  return Fail(fmt::format("for request {}, got status: {}", url.String(), resp->status_code));
}

std::optional<Error> RestResult::Err() const {
  // Only a generic server error with a JSON body may be replaced by the server's Status. Transport
  // and read errors are returned as they are, and so is the generic error whenever a check below
  // fails.
  if (!err_ || !IsUnexpectedServerError(*err_) || body_.empty() || !decodable_) return err_;
  auto doc = ParseJson(body_);
  if (!doc || !doc->is_object()) return err_;
  auto kind = doc->find("kind");
  if (kind == doc->end() || !kind->is_string() || kind->get<std::string>() != "Status") return err_;
  auto api_version = doc->find("apiVersion");
  // A Status without an apiVersion is still accepted; one from another API group is not, since its
  // fields could mean something else.
  if (api_version != doc->end() && api_version->is_string()) {
    const auto& av = api_version->get_ref<const std::string&>();
    if (av != "v1" && av != "meta.k8s.io/v1") return err_;
  }
  ApiStatus st = ApiStatus::FromJson(*doc);
  if (st.status != "Failure") return err_;
  return NewStatusError(st);
}

Result<std::string> RestResult::Raw() const {
  if (err_) return Fail(*err_);
  return body_;
}

Result<Json> RestResult::DecodeBody() const {
  if (auto err = Err()) return Fail(*err);
  if (!decodable_) return Fail(fmt::format("serializer for {} doesn't exist", content_type_));
  if (body_.empty()) {
    return Fail(fmt::format("0-length response with status code: {} and content type: {}", status_code_,
                            content_type_));
  }
  auto doc = ParseJson(body_);
  if (!doc) return Fail(Wrap(doc.error(), "failed to decode response body"));
  if (!doc->is_object()) return Fail(fmt::format("failed to decode response body: expected a JSON object, got {}",
                                                 doc->type_name()));
  auto kind = doc->find("kind");
  if (kind != doc->end() && kind->is_string() && kind->get_ref<const std::string&>() == "Status") {
    ApiStatus st = ApiStatus::FromJson(*doc);
    // A Status can arrive with a success code too. Anything but "Success" becomes an error here,
    // while a successful Status is returned as an ordinary document.
    if (st.status != "Success") return Fail(NewStatusError(st));
  }
  return doc;
}

Result<ObjectPtr> RestResult::Into(const KindInfo* expected, bool typed) const {
  auto doc = DecodeBody();
  if (!doc) return Fail(doc.error());
  auto obj = Object::FromJson(std::move(*doc));
  if (!obj) return Fail(obj.error());
  ObjectPtr out = *obj;
  if (expected == nullptr) return out;
  // Stamping comes before the typed step, which compares kinds: an object that names neither kind
  // nor version would otherwise not match and would stay untyped.
  if (out->Kind().empty() && out->APIVersion().empty()) {
    auto stamped = WithGVK(out, expected->gvk);
    if (!stamped) return Fail(stamped.error());
    out = *stamped;
  }
  // An object of another kind is returned untyped rather than refused, so callers that need the
  // type must check it.
  if (typed && out->Kind() == expected->gvk.kind) {
    auto t = ToTyped(out, *expected);
    if (!t) return Fail(t.error());
    out = *t;
  }
  return out;
}

Result<ObjectList> RestResult::IntoList(const KindInfo* item_kind, bool typed) const {
  auto typed_items = [&](ObjectList& list) -> Status {
    if (!typed || item_kind == nullptr) return Ok();
    for (auto& item : list.items) {
      // Items of another kind stay as they are, so a typed list can still hold untyped items. The
      // first failed conversion fails the whole call.
      if (item->Kind() != item_kind->gvk.kind) continue;
      auto t = ToTyped(item, *item_kind);
      if (!t) return Fail(t.error());
      item = *t;
    }
    return Ok();
  };
  if (!err_ && decodable_ && !body_.empty()) {
    // Most pages are read without a tree: the items keep their texts. A Status, a list that
    // names no kind and anything the reader is unsure of take the ordinary way below.
    GroupVersionKind list_gvk;
    if (item_kind != nullptr) list_gvk = item_kind->ListGVK();
    auto list = DecodeListText(body_, item_kind != nullptr ? &list_gvk : nullptr,
                               item_kind != nullptr && !typed ? item_kind : nullptr);
    // A failed quick read is not reported; the body is parsed again below, and that pass decides
    // the result or the error.
    if (list && list->kind != "Status" && !(item_kind == nullptr && list->kind.empty())) {
      if (auto st = typed_items(*list); !st) return Fail(st.error());
      return std::move(*list);
    }
  }
  auto doc = DecodeBody();
  if (!doc) return Fail(doc.error());
  GroupVersionKind list_gvk;
  if (item_kind != nullptr) list_gvk = item_kind->ListGVK();
  auto kind = doc->find("kind");
  // Without an item kind there is nothing to derive the list's kind from, so the reply has to name
  // it.
  if (item_kind == nullptr && (kind == doc->end() || !kind->is_string() || kind->get_ref<const std::string&>().empty())) {
    return Fail("Object 'Kind' is missing in the list response");
  }
  auto list = DecodeList(*doc, item_kind != nullptr ? &list_gvk : nullptr);
  if (!list) return Fail(list.error());
  if (item_kind != nullptr && !typed) {
    // The items' typed forms are made from the tree at hand, so that whoever converts an item
    // later does not parse its text again. Items the list had to name a kind for are left alone.
    if (auto items = doc->find("items"); items != doc->end() && items->is_array() &&
                                         items->size() == list->items.size()) {
      for (size_t i = 0; i < list->items.size(); ++i) {
        const Json& item = (*items)[i];
        auto named = [&](const char* key) {
          auto it = item.find(key);
          return it != item.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
        };
        if (named("apiVersion") || named("kind")) {
          list->items[i] = WithTypedForm(list->items[i], item, *item_kind);
        }
      }
    }
  }
  if (auto st = typed_items(*list); !st) return Fail(st.error());
  return list;
}

}  // namespace velka::kube
