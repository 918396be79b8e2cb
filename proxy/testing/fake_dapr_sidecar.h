#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace velka::testing {

// A stand-in for a Dapr sidecar: the HTTP state API (get, save, delete, bulk get) of one
// state store, in memory, served over real HTTP on a free loopback port. Values are kept as
// the JSON text the client saved.
class FakeDaprSidecar {
 public:
  explicit FakeDaprSidecar(std::string store_name);
  ~FakeDaprSidecar();
  FakeDaprSidecar(const FakeDaprSidecar&) = delete;
  FakeDaprSidecar& operator=(const FakeDaprSidecar&) = delete;

  bool Ok() const { return port_ > 0; }
  int Port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Address() const;

  // The stored JSON text of a key, or nullopt.
  std::optional<std::string> Value(const std::string& key) const;
  // Stores raw text under a key, as if a client had saved it.
  void Put(const std::string& key, std::string raw);
  // Bulk reads answer this key with an item error instead of its value.
  void FailBulkItem(const std::string& key, std::string error);
  // Saves of this key are answered with HTTP 500.
  void FailSave(const std::string& key);
  // Number of requests served.
  int Requests() const;

 private:
  void Serve(std::stop_token stop);
  void HandleConnection(int fd);
  struct Reply {
    int status;
    std::string body;
  };
  Reply Route(const std::string& method, const std::string& path, const std::string& body);

  std::string store_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::string> bulk_errors_;
  std::set<std::string> failing_saves_;
  int requests_ = 0;
  std::jthread thread_;
};

}  // namespace velka::testing
