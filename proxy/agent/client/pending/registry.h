#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shared/base/json.h"
#include "shared/base/time.h"
#include "shared/logger/logger.h"

// Objects the proxy asked an agent to create or change that the agent's caches may not show
// yet, kept in memory for a while so lists can show them beside the live objects.
namespace velka::pending {

// The resource type key of an object's kind ("pod", "cluster").
using ResourceType = std::string;

// The label that marks a registered object, and the one naming where the mark came from.
inline constexpr std::string_view kPendingLabel = "changerequest.quillmesh/pending";
inline constexpr std::string_view kPendingSourceLabel = "changerequest.quillmesh/pending-source";

// Identifies one pending object.
struct Key {
  std::string AgentID;
  ::velka::pending::ResourceType ResourceType;
  std::string Namespace;  // as KeyNamespaceFor gives it
  std::string Name;

  // "agent|type|namespace|name", unescaped.
  std::string String() const;
};

// The filter of List; empty fields (and a Limit of 0 or less) filter nothing.
struct Query {
  std::string AgentID;
  ::velka::pending::ResourceType ResourceType;
  std::string Namespace;
  std::string LabelSelector;  // a text that does not parse filters nothing
  int Limit = 0;
};

// One listed entry: its agent and a copy of its object that the caller owns.
struct Result {
  std::string AgentID;
  Json Object;
};

// What the client manager needs of the registry.
class PendingRegistry {
 public:
  virtual ~PendingRegistry() = default;
  // Forgets every entry of the agent; an empty id does nothing.
  virtual void ClearAgent(std::string_view agent_id) = 0;
};

// The in-memory registry with its expiry sweep. Any thread may call any operation.
class Registry : public PendingRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Duration kDefaultTTL = std::chrono::minutes(30);
  static constexpr Duration kDefaultCleanupInterval = std::chrono::seconds(60);

  // Replacements for tests: the clock entries expire by, and a call after each sweep.
  struct Hooks {
    std::function<Clock::time_point()> now;
    std::function<void()> after_sweep;
  };

  // A zero or negative duration takes the default. Starts the sweep thread.
  Registry(Duration ttl, Duration cleanup_interval, std::optional<logger::ExtendedLogger> logger, Hooks hooks = {});
  // Closes the registry (ends and joins the sweep thread).
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Ends the sweep thread and waits for it; later calls do nothing. Entries stay.
  void Close();

  // Marks the caller's object with the pending labels and stores a copy of it under the key,
  // replacing any entry with the same key text. A ttl of zero or less takes the registry's.
  // A null pointer or a value that is not a JSON object stores nothing.
  void Upsert(Json* object, Duration ttl, const Key& key);
  // Entries that have not expired and pass the filter, in no particular order.
  std::vector<Result> List(const Query& query) const;
  void Remove(const Key& key);
  void ClearAgent(std::string_view agent_id) override;
  void ClearAll();
  // Forgets every entry whose expiry lies in the past.
  void PruneExpired();

  Duration TTL() const { return ttl_; }
  Duration CleanupInterval() const { return cleanup_interval_; }

 private:
  struct Entry {
    Key key;
    Json object;
    Clock::time_point expires_at;
  };

  Clock::time_point Now() const;
  void Sweep(std::stop_token stop);

  const Duration ttl_;
  const Duration cleanup_interval_;
  const std::optional<logger::ExtendedLogger> logger_;
  const Hooks hooks_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;

  std::mutex close_mu_;  // one joiner at a time
  std::jthread sweeper_;  // last: starts once everything it reads exists
};

// Makes the registry; the manager passes zero, zero and no logger.
std::unique_ptr<Registry> NewRegistry(Duration ttl, Duration cleanup_interval,
                                      std::optional<logger::ExtendedLogger> logger);

// The namespace part of a key: for an intent object its workload namespace, else its
// metadata.namespace ("" when missing or not a string, and for no object).
std::string KeyNamespaceFor(const Json* object);

}  // namespace velka::pending
