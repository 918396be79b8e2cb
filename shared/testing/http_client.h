#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velka::testing {

// One HTTP answer as a test client saw it.
struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (names compared without regard to case), "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A plain-socket HTTP/1.1 client on 127.0.0.1 for tests: it writes exactly what it is given
// and reads fixed-length, chunked and until-close bodies. Reads give up after `timeout`.
class HttpConnection {
 public:
  explicit HttpConnection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Only the socket: Connect comes later, and opens no descriptor.
  HttpConnection();
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool Connect(int port);
  bool Connected() const { return fd_ >= 0 && connected_; }
  // How long later reads wait.
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // Sends one request (Host and Content-Length are added).
  bool Send(const std::string& method, const std::string& target, const HttpHeaders& headers = {},
            const std::string& body = "");
  // Sends bytes exactly as given (a request in parts, a malformed one).
  bool SendRaw(std::string_view bytes);
  // Reads one whole answer; nullopt on a closed connection or a time-out.
  std::optional<HttpResponse> Read(bool head_request = false);
  // For streamed answers: the status line and header only, then one chunk at a time.
  std::optional<HttpResponse> ReadHead();
  // The next chunk's data; nullopt at the end of the stream, a close or a time-out.
  std::optional<std::string> ReadChunk();
  // True when the server closed the connection (reads end of file) within the time-out.
  bool WaitClosed();
  void Close();

 private:
  bool Fill();
  std::optional<std::string> ReadLine();
  std::optional<std::string> ReadExact(size_t n);

  int fd_ = -1;
  bool connected_ = false;
  std::chrono::milliseconds timeout_ = std::chrono::seconds(20);
  std::string buf_;
};

// One request on a fresh connection; nullopt when no answer came.
std::optional<HttpResponse> HttpDo(int port, const std::string& method, const std::string& target,
                                   const HttpHeaders& headers = {}, const std::string& body = "");

}  // namespace velka::testing
