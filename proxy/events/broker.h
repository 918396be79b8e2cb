#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/base/queue.h"
#include "shared/base/time.h"

namespace velka::events {

// Names a kind of event.
using EventType = std::string;

// The one kind of event the system publishes.
inline const EventType kAgentRegistration = "agent_registration";

// One server event.
struct Event {
  EventType Type;
  std::string Action;
  Time Timestamp;
  // The kind's own data; shared by every subscriber and read-only once published.
  std::shared_ptr<const nlohmann::ordered_json> Data;
};

// {"type","action","timestamp","data"}; the timestamp in RFC 3339 with up to nine fraction digits.
nlohmann::ordered_json EventToJson(const Event& event);

// The data of an "agent_registration" event.
struct AgentRegistrationData {
  std::string PublicKey;
  std::string Cid;
  std::string AgentId;
};

// {"publicKey","cid","agentId"}, all three always written.
nlohmann::ordered_json AgentRegistrationDataToJson(const AgentRegistrationData& data);

// One subscriber's registration: the kinds it wants (none means all) and its incoming events.
struct Subscription {
  static constexpr size_t kCapacity = 100;
  explicit Subscription(std::vector<EventType> types) : Types(std::move(types)) {}

  const std::vector<EventType> Types;
  // Closed by Unsubscribe; a reader then gets what is queued and after it the end.
  BoundedQueue<Event> Ch{kCapacity};
};

// In-process publish and subscribe hub; delivery never waits for a subscriber.
class EventBroker {
 public:
  std::shared_ptr<Subscription> Subscribe(std::vector<EventType> types);
  // Removes this very subscription and closes its queue; nothing when it is not subscribed.
  void Unsubscribe(const std::shared_ptr<Subscription>& subscription);
  // Offers the event to every subscription that wants it; a full queue loses it.
  void Publish(const Event& event);
  size_t GetSubscriptionCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
};

std::unique_ptr<EventBroker> NewEventBroker();

}  // namespace velka::events
