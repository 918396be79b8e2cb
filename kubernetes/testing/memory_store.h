#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kubernetes/client/store/store.h"

// In-memory stand-ins for the pieces of an agent's client stack, for tests.
namespace velka::kclient::testing {

// A Store in memory that counts its calls; a failure can be set for writes.
class MemoryStore : public Store {
 public:
  Status Cleanup() override;
  Status Delete(const GroupVersionResource& gvr, std::string_view ns, std::string_view name) override;
  Result<std::vector<std::string>> List(const GroupVersionResource& gvr, std::string_view ns) override;
  Status Put(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
             std::string_view data) override;
  Result<std::vector<std::string>> Keys(const GroupVersionResource& gvr, std::string_view ns) override;

  // The value stored under the key of one resource, if any.
  std::optional<std::string> Value(const GroupVersionResource& gvr, std::string_view key) const;
  // Every key of one resource.
  std::vector<std::string> KeysOf(const GroupVersionResource& gvr) const;
  void FailWritesWith(std::optional<Error> err);

  int puts() const;
  int deletes() const;
  int lists() const;
  int cleanups() const;

 private:
  static std::string Bucket(const GroupVersionResource& gvr);

  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> data_;
  std::optional<Error> write_error_;
  int puts_ = 0;
  int deletes_ = 0;
  int lists_ = 0;
  int cleanups_ = 0;
};

}  // namespace velka::kclient::testing
