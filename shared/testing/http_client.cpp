/*
 * A small blocking HTTP/1.1 client for the loopback address. Send writes one request, and Read
 * parses one response out of buf_, which Fill tops up from the socket. Bytes beyond what a reader
 * needs stay in buf_ for the next call, so several responses can be read in turn from one
 * connection. Failures come back as false or nullopt, and a timeout looks the same as a closed
 * connection.
 */
#include "shared/testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <strings.h>

namespace velka::testing {

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Header names compare without regard to case, and the first match wins.
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

// Tells a missing header from one with an empty value, which Header returns alike.
bool HttpResponse::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

HttpConnection::HttpConnection() { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

HttpConnection::HttpConnection(int port, std::chrono::milliseconds timeout) : HttpConnection() {
  timeout_ = timeout;
  Connect(port);
}

bool HttpConnection::Connect(int port) {
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Resets fd_ to -1, so later sends and reads fail at their first check; another attempt needs
    // a new object.
    Close();
    return false;
  }
  connected_ = true;
  return true;
}

HttpConnection::~HttpConnection() { Close(); }

void HttpConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpConnection::Send(const std::string& method, const std::string& target, const HttpHeaders& headers,
                          const std::string& body) {
  if (fd_ < 0) return false;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST or PUT without a body still announces "Content-Length: 0", so the server knows not to
  // expect one.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return SendRaw(req);
}

bool HttpConnection::SendRaw(std::string_view bytes) {
  if (fd_ < 0) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool HttpConnection::Fill() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // The timeout bounds each wait for data, not the whole response, so a server that keeps sending
  // slowly can take longer in total.
  if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> HttpConnection::ReadLine() {
  while (true) {
    // Searches the whole buffer each time, so a CRLF split between two reads is still found.
    size_t pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return line;
    }
    if (!Fill()) return std::nullopt;
  }
}

std::optional<std::string> HttpConnection::ReadExact(size_t n) {
  while (buf_.size() < n) {
    if (!Fill()) return std::nullopt;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::optional<HttpResponse> HttpConnection::ReadHead() {
  auto status_line = ReadLine();
  // The shortest accepted line has 12 characters: in "HTTP/1.1 200" the version and space take 9,
  // and the code is the 3 that follow.
  if (!status_line || status_line->size() < 12) return std::nullopt;
  HttpResponse r;
  r.status = std::atoi(status_line->substr(9, 3).c_str());
  while (true) {
    auto line = ReadLine();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) continue;
    std::string value = line->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line->substr(0, colon), value);
  }
  return r;
}

std::optional<std::string> HttpConnection::ReadChunk() {
  auto size_line = ReadLine();
  if (!size_line) return std::nullopt;
  // The size is hexadecimal, and parsing stops at the first other character: "1a;x=1" gives 26.
  size_t size = std::stoul(*size_line, nullptr, 16);
  if (size == 0) {
    // Takes the empty line that closes the body, so the next response starts clean in the buffer.
    ReadLine();
    return std::nullopt;
  }
  auto data = ReadExact(size);
  if (!data) return std::nullopt;
  // Takes the CRLF after the data, which the size does not count; otherwise the next size line
  // would read as empty.
  ReadLine();
  return data;
}

std::optional<HttpResponse> HttpConnection::Read(bool head_request) {
  auto r = ReadHead();
  if (!r) return std::nullopt;
  // These responses have no body even when they carry a Content-Length, so waiting for one would
  // run into the timeout.
  if (head_request || r->status == 204 || r->status == 304) return r;
  // Chunked is checked first and so overrides a Content-Length.
  if (strcasecmp(r->Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    while (auto chunk = ReadChunk()) r->body += *chunk;
    return r;
  }
  if (r->HasHeader("Content-Length")) {
    auto body = ReadExact(std::stoul(r->Header("Content-Length")));
    if (!body) return std::nullopt;
    r->body = *body;
    return r;
  }
  // With neither header the body runs until the server closes, so everything up to the first
  // failed read belongs to it.
  while (Fill()) {
  }
  r->body = std::move(buf_);
  buf_.clear();
  return r;
}

// Reports a close or reset by the peer. Data arriving meanwhile is kept in buf_ for later reads;
// silence for one timeout gives false, as does a connection already closed on this side.
bool HttpConnection::WaitClosed() {
  if (fd_ < 0) return false;
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

// Uses a fresh connection per request, closed on return. HEAD is passed on to Read because the
// response alone does not show that its body is absent.
std::optional<HttpResponse> HttpDo(int port, const std::string& method, const std::string& target,
                                   const HttpHeaders& headers, const std::string& body) {
  HttpConnection conn(port);
  if (!conn.Connected() || !conn.Send(method, target, headers, body)) return std::nullopt;
  return conn.Read(method == "HEAD");
}

}  // namespace velka::testing
