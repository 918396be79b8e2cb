/*
 * Writes tar archives into a string through libarchive, and runs an HTTP server whose answers a
 * test sets by path. Start listens before it hands the serving loop to another thread, so Port and
 * URL work once it has returned. The test's thread and the request handlers share the answers, the
 * request log and the stall state, guarded by one mutex. Stop, which the destructor also calls,
 * frees stalled handlers, shuts the server down and waits for the serving thread before destroying
 * the server.
 */
#pragma once

// Test helpers of the Helm endpoints: chart archives built in memory and a chart repository
// served on a loopback port.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/http/context.h"
#include "shared/http/router.h"
#include "shared/http/server.h"

namespace velka::http::handlers::helm::testutil {

// One member of a test archive.
struct TarEntry {
  enum class Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string data = {};    // a file's content
  Kind kind = Kind::kFile;
  std::string link = {};    // a link's target
  // Lets a test write a header that disagrees with the data. libarchive takes no more bytes than
  // the header announces and fills a shortfall with zeros, so 10 declared with 4 bytes of data
  // gives a 10-byte entry.
  int64_t declared_size = -1;  // a file's size in its header; -1: the data's size
};

inline TarEntry File(std::string name, std::string data) { return TarEntry{std::move(name), std::move(data)}; }

// A tar archive of the entries, gzip-compressed unless `gzip` is false.
inline std::string MakeTgz(const std::vector<TarEntry>& entries, bool gzip = true) {
  std::string out;
  struct archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Keeps the last output block at its real length; by default libarchive pads it to a full block,
  // which would leave trailing bytes after the gzip stream.
  archive_write_set_bytes_in_last_block(a, 1);
  // It captures nothing because libarchive wants a plain function pointer; the output string
  // travels through `user` instead. Returning len reports the whole buffer as consumed.
  auto write = [](struct archive*, void* user, const void* buf, size_t len) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), len);
    return static_cast<la_ssize_t>(len);
  };
  // EXPECT rather than ASSERT here and below: ASSERT returns without a value, which a function
  // returning a string cannot do.
  EXPECT_EQ(archive_write_open(a, &out, nullptr, write, nullptr), ARCHIVE_OK) << archive_error_string(a);
  for (const TarEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.kind) {
      case TarEntry::Kind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, e.declared_size >= 0 ? e.declared_size : static_cast<int64_t>(e.data.size()));
        break;
      case TarEntry::Kind::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case TarEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::kHardlink:
        // Tar stores a hard link as a header that names its target. The size is 0 because no
        // content follows it.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == TarEntry::Kind::kFile && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end-of-archive marker and flushes the compressor into `out`, so `out` is
  // complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A chart repository on 127.0.0.1: GET of any path answers what was put there (404 with a
// short text otherwise). Other routes may be added before Start. Keeps the paths it was asked.
class RepoServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // sent as Location when set
  };

  RepoServer() {
    engine_.GET("/*path", [this](RequestContext& c) { Serve(c); });
  }
  ~RepoServer() { Stop(); }

  Engine& engine() { return engine_; }

  // Port 0 lets the kernel choose a free port. If listening fails, ASSERT leaves Start with
  // serving_ unset, a state that Stop checks for.
  void Start() {
    server_ = std::make_unique<Server>("127.0.0.1:0", &engine_);
    auto st = server_->Listen();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  // Release comes first so that a stalled handler can finish instead of holding up the shutdown.
  // The serving thread uses server_, hence the wait before the reset. A second call finds server_
  // empty and returns.
  void Stop() {
    Release();
    if (!server_) return;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)server_->Shutdown(ctx);
    if (serving_.valid()) serving_.wait();
    server_.reset();
  }

  // Dereferences server_, so this and URL may be called only between a successful Start and Stop.
  int Port() const { return server_->Port(); }
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }

  // Replaces whatever the path answered before, a redirect included.
  void Put(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    answers_[path] = Answer{status, std::move(body), {}};
  }
  void Redirect(const std::string& path, std::string location, int status = 302) {
    std::lock_guard lock(mu_);
    answers_[path] = Answer{status, "moved", std::move(location)};
  }
  // GETs of this path wait until Release (or the server's shutdown).
  void Stall(const std::string& path) {
    std::lock_guard lock(mu_);
    // One path is stalled at a time; a later call replaces it. released_ is not set back, so a
    // path stalled after Release is answered at once.
    stalled_ = path;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  // Copies the answer while holding the lock and sends it after letting go, so a slow client does
  // not block Put or other requests.
  void Serve(RequestContext& c) {
    Answer answer{404, "no such file", {}};
    {
      std::unique_lock lock(mu_);
      // Logged before the stall, so a test can see that a request has arrived while it is still
      // held.
      requests_.push_back(c.Path());
      if (c.Path() == stalled_) {
        // Waiting gives up mu_, so other paths are still answered and Release can take the lock.
        // The lookup comes afterwards and sees answers put in meanwhile.
        cv_.wait(lock, [&] { return released_ || c.Ctx().Done(); });
      }
      if (auto it = answers_.find(c.Path()); it != answers_.end()) answer = it->second;
    }
    if (!answer.location.empty()) c.ResponseHeader().Set("Location", answer.location);
    c.Data(answer.status, "application/octet-stream", answer.body);
  }

  // server_ holds a pointer to engine_, so engine_ is declared first and destroyed last.
  Engine engine_;
  std::unique_ptr<Server> server_;
  std::future<Status> serving_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::string stalled_;
  bool released_ = false;
};

// A loopback port that nothing listens on (bound, then closed).
inline int UnusedPort() {
  // Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. The
  // result is 0 if either call fails. Nothing reserves the port after the close, so use it
  // promptly.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace velka::http::handlers::helm::testutil
