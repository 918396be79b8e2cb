/*
 * Hands each published event to the subscribers whose type list admits it, through one bounded
 * queue per subscriber. Subscribing and unsubscribing take the lock exclusively, while publishing
 * and counting share it, so publishers can run side by side but no queue is closed by Unsubscribe
 * in the middle of a delivery. The two JSON functions build the records that are sent out.
 */
#include "proxy/events/broker.h"

#include <algorithm>
#include <mutex>

#include "shared/base/json.h"

namespace velka::events {

namespace {
bool ShouldReceiveEvent(const Subscription& sub, const Event& event) {
  if (sub.Types.empty()) return true;
  return std::find(sub.Types.begin(), sub.Types.end(), event.Type) != sub.Types.end();
}
}  // namespace

Json EventToJson(const Event& event) {
  Json out = Json::object();
  out["type"] = event.Type;
  out["action"] = event.Action;
  out["timestamp"] = event.Timestamp.FormatRFC3339Nano();
  // An event without data still gets the key, with null as its value.
  out["data"] = event.Data ? *event.Data : Json(nullptr);
  return out;
}

Json AgentRegistrationDataToJson(const AgentRegistrationData& data) {
  Json out = Json::object();
  out["publicKey"] = data.PublicKey;
  out["cid"] = data.Cid;
  out["agentId"] = data.AgentId;
  return out;
}

std::unique_ptr<EventBroker> NewEventBroker() { return std::make_unique<EventBroker>(); }

std::shared_ptr<Subscription> EventBroker::Subscribe(std::vector<EventType> types) {
  auto sub = std::make_shared<Subscription>(std::move(types));
  std::unique_lock lk(mu_);
  subscriptions_.push_back(sub);
  return sub;
}

void EventBroker::Unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  std::unique_lock lk(mu_);
  // Compares pointers, so another subscription with the same types does not match.
  auto it = std::find(subscriptions_.begin(), subscriptions_.end(), subscription);
  if (it == subscriptions_.end()) return;
  (*it)->Ch.Close();
  subscriptions_.erase(it);
}

void EventBroker::Publish(const Event& event) {
  std::shared_lock lk(mu_);
  for (const auto& sub : subscriptions_) {
    if (ShouldReceiveEvent(*sub, event)) sub->Ch.TryPush(event);
  }
}

size_t EventBroker::GetSubscriptionCount() const {
  std::shared_lock lk(mu_);
  return subscriptions_.size();
}

}  // namespace velka::events
