/*
 * Talks to the Dapr sidecar's HTTP state API through libcurl. Each state call builds a path with
 * StatePath, plus a JSON body for saves and bulk reads, and hands them to Do, which runs one
 * blocking transfer. Do returns any HTTP answer as status and body; its errors are a finished
 * context, a failed transfer or an oversized body. The calling method then judges the status and
 * words a refusal through SidecarError. Concurrent requests share the handle pool, whose mutex is
 * held while a handle is taken or returned, not during the transfer.
 */
#include "proxy/storage/dapr/dapr_client.h"

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "shared/base/json.h"

namespace velka::storage {

namespace {

constexpr size_t kMaxResponseBytes = 64u << 20;
constexpr long kConnectTimeoutMs = 5000;
constexpr std::chrono::milliseconds kDefaultRequestTimeout{60'000};
constexpr size_t kMaxErrorText = 512;

// libcurl wants its global setup done before handles are used; call_once lets several clients be
// constructed at the same time without running it twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the two curl callbacks receive as their user pointer. It points at Do's locals, so it is
// valid only while that call runs.
struct Transfer {
  std::string* body;
  const Context* ctx;
  bool tooLarge = false;
};

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  // Checked before the append, so the body never grows past 67,108,864 bytes, while one of exactly
  // that size passes. Taking fewer bytes than offered makes curl stop with CURLE_WRITE_ERROR;
  // tooLarge lets Do tell this cause from others.
  if (t->body->size() + len > kMaxResponseBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->body->append(data, len);
  return len;
}

// A nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, which is how a cancelled
// context ends a transfer that is already blocking. On a quiet connection curl calls this only
// about once a second, so the abort can lag by that much.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// Encodes byte by byte, "/" included, so a key always stays one path segment: "a b/c?d" becomes
// "a%20b%2Fc%3Fd". The unsigned loop variable keeps bytes above 127 at two hex digits.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string StringMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The sidecar's own error text ("ERR_...: message"), else the start of the body.
std::string SidecarError(std::string_view op, long status, const std::string& body) {
  std::string detail;
  if (auto j = ParseJson(body); j && j->is_object()) {
    auto code = StringMember(*j, "errorCode");
    auto msg = StringMember(*j, "message");
    // With both members the text is "code: message", with one it is that one alone. With neither
    // it stays empty and the raw body is used below.
    detail = code.empty() ? msg : (msg.empty() ? code : code + ": " + msg);
  }
  if (detail.empty()) detail = body;
  if (detail.size() > kMaxErrorText) detail = detail.substr(0, kMaxErrorText) + "...";
  if (detail.empty()) return fmt::format("dapr: {} failed with HTTP status {}", op, status);
  return fmt::format("dapr: {} failed with HTTP status {}: {}", op, status, detail);
}

}  // namespace

// Owns the idle handles; one that was taken belongs to its Do call until given back. The
// destructor frees idle handles only, so the client must outlive its running requests. Nothing
// trims the list: it grows to the highest number of requests that ran at once.
struct DaprClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // Handles go back reset but keep their open connections for reuse.
  void Give(CURL* h) {
    // Reset comes first, while the handle still belongs to this thread alone. It also drops the
    // pointers to Do's error buffer and Transfer, which are about to go out of scope.
    curl_easy_reset(h);
    std::lock_guard lock(mu);
    idle.push_back(h);
  }
};

DaprClient::DaprClient(std::string address) : address_(std::move(address)), pool_(std::make_unique<Pool>()) {
  GlobalInit();
}

// Defined here because the header only declares Pool, and unique_ptr needs the complete type to
// destroy it.
DaprClient::~DaprClient() = default;

Result<std::string> DaprClient::DefaultAddress() {
  const char* env = std::getenv("DAPR_HTTP_PORT");
  std::string port = env == nullptr ? "" : env;
  if (port.empty()) return std::string("127.0.0.1:3500");
  // At most five digits keeps atoi far from overflow; 99999 gets through here and is then refused
  // by the range check.
  bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535) {
    return Fail(fmt::format("invalid DAPR_HTTP_PORT \"{}\"", port));
  }
  return "127.0.0.1:" + port;
}

// Without a key this is the store's own path, used for saves and, with "/bulk" added, for bulk
// reads. Store "s" and key "a/b" give "/v1.0/state/s/a%2Fb".
std::string DaprClient::StatePath(const std::string& store, const std::string* key) const {
  std::string path = "/v1.0/state/" + PathEscape(store);
  if (key != nullptr) path += "/" + PathEscape(*key);
  return path;
}

Result<DaprClient::Response> DaprClient::Do(const Context& ctx, const char* method, const std::string& path,
                                            const std::string* body) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto timeout = kDefaultRequestTimeout;
  if (auto deadline = ctx.Deadline()) {
    // The cast drops fractions, so 0.4 ms left becomes 0. It must be refused here, because curl
    // reads a timeout of 0 as no timeout at all.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (left.count() <= 0) return Fail(ErrDeadlineExceeded());
    timeout = left;
  }
  CURL* h = pool_->Take();
  if (h == nullptr) return Fail("dapr: cannot create an HTTP client handle");

  Response resp;
  Transfer transfer{&resp.body, &ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = "http://" + address_ + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps curl from using signals for its timeouts, which would not be safe with several threads
  // making requests.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Changes only the method word. Without POSTFIELDS the transfer otherwise runs like a GET, so a
  // DELETE sends no body.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  if (body != nullptr) {
    // curl keeps this pointer without copying, so the caller's body must live until the transfer
    // ends. The explicit size lets the body contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(kConnectTimeoutMs, static_cast<long>(timeout.count())));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Progress reporting is off by default, and while it is off OnProgress is never called and
  // cancellation would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  CURLcode rc = curl_easy_perform(h);
  // The status has to be read before the handle goes back to the pool, where it is reset and
  // another thread may take it. The header list likewise can be freed only after the transfer,
  // since curl does not copy it.
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_slist_free_all(headers);
  pool_->Give(h);

  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(ctx.Err().value_or(ErrCanceled()));
  if (rc == CURLE_WRITE_ERROR && transfer.tooLarge) {
    return Fail(fmt::format("dapr: response larger than {} bytes", kMaxResponseBytes));
  }
  if (rc != CURLE_OK) {
    return Fail(fmt::format("dapr: {} {}: {}", method, path, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  return resp;
}

Result<std::optional<std::string>> DaprClient::GetState(const Context& ctx, const std::string& store,
                                                        const std::string& key) {
  auto resp = Do(ctx, "GET", StatePath(store, &key), nullptr);
  if (!resp) return Fail(resp.error());
  // An empty body means no value. A stored empty JSON string would arrive as two quote characters
  // and so still counts as a value.
  if (resp->status == 204 || (resp->status == 200 && resp->body.empty())) return std::optional<std::string>();
  if (resp->status != 200) return Fail(SidecarError("get state", resp->status, resp->body));
  return std::optional<std::string>(std::move(resp->body));
}

Status DaprClient::SaveState(const Context& ctx, const std::string& store, const std::string& key,
                             std::string_view value) {
  // The state API takes JSON values; the stored values of this system are JSON text and go as
  // they are, anything else goes as a JSON string.
  Json item = Json::object();
  item["key"] = key;
  // The text 1 is sent as the number 1 and {"a":1} as an object, while PEM, which is not JSON, is
  // sent as the string "PEM".
  if (auto parsed = ParseJson(value)) {
    item["value"] = std::move(*parsed);
  } else {
    item["value"] = std::string(value);
  }
  // The save endpoint takes a list, so a single write is a list of one: [{"key":"k","value":1}].
  const std::string body = DumpJson(Json::array({std::move(item)}));
  auto resp = Do(ctx, "POST", StatePath(store, nullptr), &body);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(SidecarError("save state", resp->status, resp->body));
  return Ok();
}

Status DaprClient::DeleteState(const Context& ctx, const std::string& store, const std::string& key) {
  auto resp = Do(ctx, "DELETE", StatePath(store, &key), nullptr);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(SidecarError("delete state", resp->status, resp->body));
  return Ok();
}

Result<std::vector<DaprBulkItem>> DaprClient::GetBulkState(const Context& ctx, const std::string& store,
                                                           const std::vector<std::string>& keys) {
  std::vector<DaprBulkItem> items;
  if (keys.empty()) return items;
  Json req = Json::object();
  req["keys"] = keys;
  const std::string body = DumpJson(req);
  auto resp = Do(ctx, "POST", StatePath(store, nullptr) + "/bulk", &body);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(SidecarError("bulk get state", resp->status, resp->body));
  auto parsed = ParseJson(resp->body);
  // One malformed element fails the whole read; skipping it would make its key look like one the
  // store does not hold.
  if (!parsed || !parsed->is_array()) return Fail("dapr: bulk get state: malformed answer");
  items.reserve(parsed->size());
  for (const auto& j : *parsed) {
    if (!j.is_object()) return Fail("dapr: bulk get state: malformed answer");
    DaprBulkItem item;
    item.key = StringMember(j, "key");
    // The value is kept as JSON text, so a string x comes out with its quotes. Absent or null data
    // leaves the value empty.
    if (auto it = j.find("data"); it != j.end() && !it->is_null()) item.value = DumpJson(*it);
    item.error = StringMember(j, "error");
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace velka::storage
