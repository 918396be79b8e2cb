/*
 * Serves a small HTTP state API on a loopback socket from one background thread. The constructor
 * binds the socket and starts the thread; Serve accepts one connection at a time, HandleConnection
 * reads one request from it, Route turns that into a status and body, and the connection closes
 * after the reply. The maps of values and planned errors are shared with the test's thread, so
 * Route and the public accessors take the same mutex, and a change made by the test applies from
 * the next request routed.
 */
#include "proxy/testing/fake_dapr_sidecar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "shared/base/json.h"

namespace velka::testing {

namespace {

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be present: "%41" has size 3, so 0 + 2 < 3 holds and it becomes "A",
    // while a cut-off "%4" at the end is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string ErrorBody(std::string_view code, std::string_view message) {
  Json j = Json::object();
  j["errorCode"] = code;
  j["message"] = message;
  return DumpJson(j);
}

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    // Route's only status without a case of its own is 500, so it lands here.
    default: return "Internal Server Error";
  }
}

}  // namespace

// Any failed socket step returns early with port_ still 0, which is what Ok() tests, and without a
// thread, so the destructor then only closes what was opened.
FakeDaprSidecar::FakeDaprSidecar(std::string store_name) : store_(std::move(store_name)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address leaves the port at 0, so the kernel picks a free one at bind; getsockname then
  // writes the chosen port back into addr.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  // Made before the thread starts, because Serve polls it from its first round.
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

FakeDaprSidecar::~FakeDaprSidecar() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // The stop request alone would not end a poll that has no timeout; the write makes the eventfd
    // readable and wakes it. The descriptors are closed only after the join, so the thread never
    // polls a closed one.
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string FakeDaprSidecar::Address() const { return fmt::format("127.0.0.1:{}", port_); }

std::optional<std::string> FakeDaprSidecar::Value(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void FakeDaprSidecar::Put(const std::string& key, std::string raw) {
  std::lock_guard lock(mu_);
  values_[key] = std::move(raw);
}

void FakeDaprSidecar::FailBulkItem(const std::string& key, std::string error) {
  std::lock_guard lock(mu_);
  bulk_errors_[key] = std::move(error);
}

void FakeDaprSidecar::FailSave(const std::string& key) {
  std::lock_guard lock(mu_);
  failing_saves_.insert(key);
}

int FakeDaprSidecar::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Connections are handled in turn on this thread, so a slow client holds up the following ones and
// also the join in the destructor.
void FakeDaprSidecar::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, goes back to the stop check and does not
    // read fds.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) break;
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        HandleConnection(fd);
        close(fd);
      }
    }
  }
}

// Reads until the headers and the announced body have arrived, then answers once. A client that
// closes early, or sends nothing for 5 seconds, gets no reply, and the request is not counted.
void FakeDaprSidecar::HandleConnection(int fd) {
  std::string in;
  char buf[4096];
  size_t header_end = std::string::npos;
  size_t content_length = 0;
  while (true) {
    if (header_end == std::string::npos) {
      header_end = in.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        // Header names are case-insensitive, so the search runs on a lower-cased copy; the request
        // line is later taken from the untouched input, where the case of keys matters.
        std::string headers = in.substr(0, header_end);
        for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto p = headers.find("content-length:"); p != std::string::npos) {
          // 15 is the length of "content-length:", and strtoul skips the blank after it. Without
          // this header the length stays 0 and the body is taken as empty.
          content_length = std::strtoul(headers.c_str() + p + 15, nullptr, 10);
        }
      }
    }
    // The 4 is the blank line's "\r\n\r\n". With header_end at 100 and a length of 12, the request
    // is complete at 116 bytes.
    if (header_end != std::string::npos && in.size() >= header_end + 4 + content_length) break;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) <= 0) return;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  const size_t sp1 = in.find(' ');
  const size_t sp2 = in.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  // For "GET /v1.0/state/s/k HTTP/1.1" the blanks are at 3 and 19, so the path is the 15
  // characters from index 4.
  Reply reply = Route(in.substr(0, sp1), in.substr(sp1 + 1, sp2 - sp1 - 1), in.substr(header_end + 4, content_length));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                "Connection: close\r\n\r\n{}",
                                reply.status, StatusText(reply.status), reply.body.size(), reply.body);
  size_t off = 0;
  while (off < out.size()) {
    // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone away into an error return; a SIGPIPE would end the whole test program.
    ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Holds the mutex for the whole request, so a test never sees a save half done. Requests are
// counted before the path is checked, so those answered with an error count too.
FakeDaprSidecar::Reply FakeDaprSidecar::Route(const std::string& method, const std::string& path,
                                              const std::string& body) {
  std::lock_guard lock(mu_);
  ++requests_;
  const std::string prefix = "/v1.0/state/";
  if (!path.starts_with(prefix)) return {404, ""};
  std::string rest = path.substr(prefix.size());
  const size_t slash = rest.find('/');
  // The path is split before decoding, so an encoded "%2F" in a name does not act as a separator.
  const std::string store = PercentDecode(rest.substr(0, slash));
  const std::string tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (store != store_) {
    return {400, ErrorBody("ERR_STATE_STORE_NOT_FOUND", fmt::format("state store {} is not found", store))};
  }
  if (method == "POST" && slash == std::string::npos) {
    auto j = ParseJson(body);
    if (!j || !j->is_array()) return {400, ErrorBody("ERR_MALFORMED_REQUEST", "bad body")};
    for (const auto& item : *j) {
      const std::string key = item.value("key", "");
      // Items are saved in order and the first failing key ends the request: with [a, b] and b set
      // to fail, a stays stored although the reply is 500.
      if (failing_saves_.contains(key)) return {500, ErrorBody("ERR_STATE_SAVE", "failed saving state")};
      values_[key] = DumpJson(item.value("value", Json()));
    }
    return {204, ""};
  }
  if (method == "POST" && tail == "bulk") {
    auto j = ParseJson(body);
    if (!j || !j->is_object() || !j->contains("keys")) return {400, ErrorBody("ERR_MALFORMED_REQUEST", "bad body")};
    Json out = Json::array();
    for (const auto& k : (*j)["keys"]) {
      Json item = Json::object();
      const std::string key = k.get<std::string>();
      item["key"] = key;
      // A planned error wins over a stored value. A key with neither gets an item holding only its
      // name, so the reply has one item per requested key, in the same order.
      if (auto e = bulk_errors_.find(key); e != bulk_errors_.end()) {
        item["error"] = e->second;
      } else if (auto v = values_.find(key); v != values_.end()) {
        auto parsed = ParseJson(v->second);
        // Text given to Put need not be JSON; what does not parse is sent as a JSON string so that
        // the reply as a whole stays valid.
        item["data"] = parsed ? *parsed : Json(v->second);
        item["etag"] = "1";
      }
      out.push_back(std::move(item));
    }
    return {200, DumpJson(out)};
  }
  const std::string key = PercentDecode(tail);
  if (method == "GET") {
    auto v = values_.find(key);
    // A missing key is answered with 204 and no body, not with 404; 404 is kept for unknown paths
    // and methods.
    if (v == values_.end()) return {204, ""};
    return {200, v->second};
  }
  if (method == "DELETE") {
    // Erasing a key that is not there also gives 204. Planned errors for the key stay in force.
    values_.erase(key);
    return {204, ""};
  }
  return {404, ""};
}

}  // namespace velka::testing
