#pragma once

#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"

// The HTTP model between the REST client and its replaceable transport. Nothing here opens a
// connection: a Transport decides where requests go.
namespace velka::kube {

class Watcher;
struct WatchDecoding;

// The canonical form of a header name ("content-type" -> "Content-Type"); names holding
// characters that are not allowed in a header name are returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// Multi-valued HTTP headers under canonical names, iterated in name order.
class Headers {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  void Add(std::string_view key, std::string value);
  // Replaces every value of the key by this one.
  void Set(std::string_view key, std::string value);
  void Del(std::string_view key);
  // The first value, or "" when the key has none.
  std::string Get(std::string_view key) const;
  // All values of the key, or null.
  const std::vector<std::string>* Values(std::string_view key) const;
  bool Empty() const { return values_.empty(); }

  Map::const_iterator begin() const { return values_.begin(); }
  Map::const_iterator end() const { return values_.end(); }

 private:
  Map values_;
};

// Form escaping of one query component: unreserved characters stay, a blank becomes "+",
// everything else "%XX".
std::string QueryEscape(std::string_view s);
// The reverse ("+" is a blank); a malformed "%" escape fails.
Result<std::string> QueryUnescape(std::string_view s);
// Escaping of a whole URL path: "/" and the sub-delimiters stay, "?" and the rest are escaped.
std::string PathEscape(std::string_view path);

// Query parameters, several values per key.
class Query {
 public:
  // Reads an encoded query; pairs that do not decode are left out.
  static Query Parse(std::string_view raw);

  void Add(std::string_view key, std::string value);
  void Set(std::string_view key, std::string value);
  void Del(std::string_view key);
  // The first value, or "" when the key is absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  bool Empty() const { return values_.empty(); }

  // "k=v&k2=v2" with keys sorted and every key and value form-escaped.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// A URL split into its parts. The path is held unescaped; the query is held encoded.
struct Url {
  std::string scheme;
  std::string host;
  std::string path;
  std::string raw_query;

  // "scheme://host/path?query". Requires a scheme; the fragment is dropped.
  static Result<Url> Parse(std::string_view text);
  // The URL as text, the path escaped.
  std::string String() const;
  // The decoded query (lenient, as Query::Parse).
  Query QueryParams() const { return Query::Parse(raw_query); }
};

// One HTTP request. The body is held whole, so it can be read any number of times.
struct HttpRequest {
  std::string method = "GET";
  Url url;
  Headers headers;
  std::string body;
  // Cancellation, deadline and request values (such as the request id) of the call.
  Context ctx = Context::Background();
};

// The outcome of one Body::Read.
struct ReadResult {
  // Bytes placed into the caller's buffer; they are valid also when eof or error is set.
  size_t n = 0;
  // Nothing follows these bytes. A read of 0 bytes without eof is legal and means "nothing
  // right now" (the caller reads again).
  bool eof = false;
  std::optional<Error> error;
};

// A streamed response body. One thread reads at a time; Close may come from any thread and
// must make a blocked Read return (with eof) promptly.
class Body {
 public:
  virtual ~Body() = default;
  virtual ReadResult Read(std::span<char> buf) = 0;
  virtual Status Close() = 0;
};

// A body over bytes held in memory.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  ReadResult Read(std::span<char> buf) override;
  Status Close() override;
  // What Read would still hand out, in one piece; the body reads as ended afterwards. Moves the
  // bytes when nothing was read yet.
  std::string TakeRest();

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// Reads the body to its end (a body held in memory is handed over without a copy).
Result<std::string> ReadAll(Body& body);

// One HTTP response as a transport returns it.
struct HttpResponse {
  int status_code = 0;
  // The status line text ("200 OK").
  std::string status;
  std::string proto = "HTTP/1.1";
  Headers headers;
  // Null reads as an empty body.
  std::unique_ptr<Body> body;
  // Unknown (streamed) when unset.
  std::optional<int64_t> content_length;
  // The connection is to be closed after the body.
  bool close = false;
};

// The standard reason phrase of a status code ("OK", "Not Found"); "" when unknown.
std::string_view StatusText(int code);

// Carries requests to an API server. RoundTrip is called from many threads at once. An error
// means no response at all; any HTTP status, errors included, is an ordinary response.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<HttpResponse> RoundTrip(const HttpRequest& req) = 0;
  // The same without a waiting thread: `done` runs once with what RoundTrip would return, on
  // the thread that completes the exchange. Transports that cannot wait without a thread run
  // RoundTrip here and call `done` before returning.
  virtual void RoundTripAsync(const HttpRequest& req, std::function<void(Result<HttpResponse>)> done) {
    done(RoundTrip(req));
  }

  // Whether this transport hands a watch's events over itself (OpenWatch) rather than as a
  // response body that the caller reads and decodes.
  virtual bool PushesWatches() const { return false; }
  // Opens the watch `req` asks for; its events arrive decoded as `decoding` says, with no body
  // in between. Only for transports that push watches.
  virtual Result<std::unique_ptr<Watcher>> OpenWatch(const HttpRequest& req, const WatchDecoding& decoding);
};

}  // namespace velka::kube
