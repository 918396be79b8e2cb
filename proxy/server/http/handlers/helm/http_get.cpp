/*
 * Performs one blocking GET per call with libcurl. A Transfer on httpGet's stack is handed to both
 * callbacks: OnWrite collects the body, and OnOpenSocket checks each address just before a
 * connection is made to it, redirect targets included. A callback can only make libcurl stop, so
 * it leaves the reason in the Transfer. httpGet then combines that reason, the HTTP status and
 * libcurl's result code into one error, and the order of those checks decides which text the
 * caller sees.
 */
#include "proxy/server/http/handlers/helm/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

namespace velka::http::handlers::helm {

namespace {

constexpr size_t kMaxErrorBody = 4096;

// Concurrent first callers wait here until the setup is done; libcurl does not promise on every
// platform that its global setup may run in parallel.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by httpGet and its callbacks for one request. The handle is borrowed; the
// unique_ptr in httpGet owns it.
struct Transfer {
  CURL* handle = nullptr;
  size_t max_body = 0;
  std::string body;
  bool too_large = false;
  std::string refused_address;
};

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

// libcurl may call this many times per body. Returning anything other than len makes it abort the
// transfer with a write error.
size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (!IsSuccess(status)) {
    // Only the start of a failure's body is kept for the error text; the rest is not read.
    size_t take = std::min(len, kMaxErrorBody - t->body.size());
    // With 5000 bytes arriving as 3000 and 2000, the first call keeps 3000, the second keeps 1096
    // and returns 0. Stopping at 4096 also keeps the subtraction above from wrapping around.
    t->body.append(data, take);
    return t->body.size() >= kMaxErrorBody ? 0 : len;
  }
  // The limit is inclusive: with max_body 4, "four" passes and "hello" fails. The check comes
  // before the append, so the body never grows past the limit.
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// Treats every family but AF_INET as IPv6, so pass only those two. The caller does, as IsLinkLocal
// is false for any other family.
std::string AddressText(const struct sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {0};
  const void* raw = addr->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr);
  return inet_ntop(addr->sa_family, raw, text, sizeof text) != nullptr ? text : "";
}

// The address is already resolved here, so a host name that points to a link-local address is
// caught as well as a literal one.
curl_socket_t OnOpenSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (IsLinkLocal(&address->addr)) {
    t->refused_address = AddressText(&address->addr);
    return CURL_SOCKET_BAD;
  }
  // This callback replaces libcurl's own socket creation, so it must open the socket itself.
  // SOCK_CLOEXEC keeps the descriptor out of programs started by this process.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The scheme before "://", lower-cased; "" when the text has none.
std::string SchemeOf(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string scheme(url.substr(0, sep));
  for (char c : scheme) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') return {};
  }
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

struct EasyCloser {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

}  // namespace

bool IsLinkLocal(const struct sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr.s_addr);
    return (ip >> 16) == 0xA9FE;
  }
  if (addr->sa_family == AF_INET6) {
    const uint8_t* b = reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr.s6_addr;
    // A /10 prefix covers the first byte and the top two bits of the second: 0xBF & 0xC0 is 0x80,
    // so febf:: matches, while 0xC0 & 0xC0 is 0xC0, so fec0:: does not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;
    bool mapped = std::all_of(b, b + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
    return mapped && b[12] == 169 && b[13] == 254;
  }
  return false;
}

Result<std::string> httpGet(const std::string& url, const GetOptions& options) {
  // libcurl would guess a scheme for a bare host and speaks many protocols besides HTTP.
  std::string scheme = SchemeOf(url);
  if (scheme != "http" && scheme != "https") {
    return Fail(fmt::format("GET {}: unsupported protocol scheme \"{}\"", url, scheme));
  }
  GlobalInit();
  std::unique_ptr<CURL, EasyCloser> h(curl_easy_init());
  if (!h) return Fail(fmt::format("GET {}: cannot create an HTTP client handle", url));

  Transfer transfer;
  transfer.handle = h.get();
  transfer.max_body = options.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
  // Keeps libcurl from using signals for time-outs, which does not work well in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // curl_easy_setopt is variadic and reads a long here, so the casts are required. The total
  // time-out covers connecting and redirects too.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &transfer);

  CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);

  // Must precede the status check: the last answer seen was itself a redirect, so the caller would
  // otherwise read "status 302".
  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    return Fail(fmt::format("GET {}: stopped after {} redirects", url, options.max_redirects));
  }
  // A failure status wins over whatever ended the transfer: its body is read only in part.
  if (status != 0 && !IsSuccess(status)) {
    return Fail(fmt::format("GET {}: status {}: {}", url, status, transfer.body));
  }
  if (transfer.too_large) {
    return Fail(fmt::format("GET {}: response body exceeds {} bytes", url, options.max_body_bytes));
  }
  if (rc != CURLE_OK) {
    // Looked at only after a failure, because libcurl may be refused one address of a host and
    // still succeed with another.
    if (!transfer.refused_address.empty()) {
      return Fail(fmt::format("GET {}: connection to link-local address {} refused", url, transfer.refused_address));
    }
    return Fail(fmt::format("GET {}: {}", url, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  // The body is a member of a local, not a local itself, so without the move it would be copied.
  return std::move(transfer.body);
}

}  // namespace velka::http::handlers::helm
