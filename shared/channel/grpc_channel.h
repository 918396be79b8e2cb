#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/queue.h"
#include "shared/base/time.h"
#include "shared/channel/channel.h"
#include "shared/logger/logger.h"

namespace agent {
class Message;
}

namespace velka::exec {
class Strand;
class Timer;
}

namespace velka::channel {

// The channel's view of one open bidirectional agent stream: only writes. What the agent sends
// is handed to the channel by the stream's owner (Deliver, then StreamEnded), one message at a
// time, from the agent's strand.
class MessageStream {
 public:
  virtual ~MessageStream() = default;
  // Writes one message and waits until it has gone out; fails once the stream has ended. The
  // channel never has two writes in progress.
  virtual Status Write(const agent::Message& msg) = 0;
  // Queues one message behind those queued before and returns at once; `written` learns, once,
  // whether it went out (the error as Write gives it). It may run before Queue returns and must
  // not block. Streams without a queue of their own write at once.
  virtual void Queue(agent::Message msg, std::function<void(Status)> written);
};

// Settings of a stream channel.
struct GRPCChannelOptions {
  // How long SendRequest waits for the reply, whatever the caller's own deadline.
  Duration request_timeout = std::chrono::seconds(60);
  // Takes the unsolicited messages, after the subscribers, instead of the queue that Receive
  // reads. Runs where Deliver runs and must not block.
  std::function<void(const Message&)> unsolicited;
  // Runs once when the channel closes, whoever closes it. Must not block.
  std::function<void()> on_close;
  // Ends the reply waits of SendRequestAsync; without it (or once it is gone) SendRequestAsync
  // waits as SendRequest. Held weakly: the lane's owner keeps it.
  std::weak_ptr<exec::Strand> timers;
  // Runs the continuation of a large reply to SendRequestAsync elsewhere (empty: where the
  // reply was read). The thread that reads a stream reads every agent's: it takes the decoding
  // of a small reply, not of megabytes.
  std::function<void(std::function<void()>)> offload;
};

// A Channel over one agent stream: matches replies to waiting requests by request id and hands
// every other message to the subscribers and then to the queue that Receive reads.
class GRPCChannel final : public Channel, public std::enable_shared_from_this<GRPCChannel> {
 public:
  static constexpr size_t kMessageQueueCapacity = 100;

  ~GRPCChannel() override;
  GRPCChannel(const GRPCChannel&) = delete;
  GRPCChannel& operator=(const GRPCChannel&) = delete;

  void Close() override;
  std::string GetAgentID() const override { return agent_id_; }
  Result<Message> Receive() override;
  Status Send(const Message& msg) override;
  Result<Message> SendRequest(const Context& ctx, Message msg) override;
  void SendRequestAsync(const Context& ctx, Message msg, std::function<void(Result<Message>)> done) override;
  bool RepliesWithoutWaiting() const override { return !opts_.timers.expired(); }
  Context Subscribe(std::shared_ptr<MessageSubscriber> subscriber) override;
  void Unsubscribe(const std::shared_ptr<MessageSubscriber>& subscriber) override;

  // Ends the channel's use of the stream: waits for a write in progress, runs `finish` (which
  // ends the stream) under the send lock, and makes every later Send fail with `reason` without
  // touching the stream. Only the first call acts.
  void EndStream(const Error& reason, const std::function<void()>& finish = nullptr);

  // One message the agent sent: a reply completes its waiting request; anything else goes to
  // the subscribers and then to the queue (or the unsolicited handler). Called for one message
  // at a time, in the stream's order.
  void Deliver(agent::Message&& wire);
  // The agent's side of the stream ended: the channel closes.
  void StreamEnded(const Error& reason);
  // When `wire` replies to a waiting request, hands it over (its content moved, not copied) and
  // returns true; otherwise leaves it untouched for Deliver. Callable from any thread, also
  // while Deliver runs: it only completes the waiting request.
  bool CompleteRequest(agent::Message& wire);

 private:
  friend std::shared_ptr<GRPCChannel> NewGRPCChannel(std::string, std::shared_ptr<MessageStream>,
                                                     GRPCChannelOptions);
  struct ReplySlot;
  struct Subscription {
    std::shared_ptr<MessageSubscriber> subscriber;
    Context::CancelFunc cancel;
  };

  GRPCChannel(std::string agent_id, std::shared_ptr<MessageStream> stream, GRPCChannelOptions opts);
  void Dispatch(Message msg);
  void CloseOnce();
  // Registers the request's reply slot and queues its write; false (and `slot` not registered)
  // when the channel cannot take it, with the error in `failure`.
  bool Launch(const logger::ExtendedLogger& log, Message msg, const std::shared_ptr<ReplySlot>& slot,
              std::optional<Error>& failure);
  // Ends the waits of SendRequestAsync that ran out and sets the next sweep; the sweep is set
  // only while such a wait is pending. ArmSweep runs under pending_mu_.
  void ArmSweep(exec::Strand& timers, std::chrono::steady_clock::time_point when);
  void Sweep();

  const std::string agent_id_;
  const std::shared_ptr<MessageStream> stream_;
  const GRPCChannelOptions opts_;
  const logger::ExtendedLogger log_;

  BoundedQueue<Message> message_ch_{kMessageQueueCapacity};

  std::mutex pending_mu_;
  std::unordered_map<std::string, std::shared_ptr<ReplySlot>> pending_requests_;
  bool pending_closed_ = false;
  std::shared_ptr<exec::Timer> sweep_timer_;

  std::atomic<bool> done_{false};
  std::once_flag close_once_;

  // Subscribers in subscription order, read-locked while the receive loop calls them.
  std::shared_mutex subscribers_mu_;
  std::vector<std::shared_ptr<Subscription>> subscribers_;
  // The same registrations under a lock of their own, so Close can cancel them while the
  // receive loop still holds the subscriber lock. Taken after subscribers_mu_ when both are held.
  std::mutex cancel_mu_;
  std::vector<std::shared_ptr<Subscription>> cancel_list_;
  bool subscriptions_closed_ = false;

  std::mutex send_mu_;
  std::optional<Error> stream_end_;
};

// Makes the channel; what the agent sends reaches it through Deliver.
std::shared_ptr<GRPCChannel> NewGRPCChannel(std::string agent_id, std::shared_ptr<MessageStream> stream,
                                            GRPCChannelOptions opts = {});

}  // namespace velka::channel
