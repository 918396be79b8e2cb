#include "shared/channel/grpc_channel.h"

#include <algorithm>
#include <condition_variable>

#include "proto/agent.pb.h"
#include "shared/base/encoding.h"
#include "shared/base/json.h"
#include "shared/executor/executor.h"

namespace velka::channel {

namespace {
constexpr const char* kLoggerName = "proxy.agent.channel.grpc";
// Up to this size a reply is decoded where it was read: tens of microseconds, less than a
// hand-off to another thread costs.
constexpr size_t kInlineReplyBytes = 64 * 1024;
}  // namespace

void MessageStream::Queue(agent::Message msg, std::function<void(Status)> written) { written(Write(msg)); }

// The one-envelope reply queue of a waiting request, which the request waits on; completed
// exactly once, by the reply, the failed write of the request, the channel's end or the wait's.
struct GRPCChannel::ReplySlot {
  enum class State { kWaiting, kReplied, kSendFailed, kClosed, kGaveUp };

  std::mutex mu;
  std::condition_variable cv;
  State state = State::kWaiting;
  Message reply;
  std::optional<Error> send_error;
  // Set for a request that no thread waits for: runs once, after the state has left kWaiting.
  std::function<void()> on_done;
  // For a request that no thread waits for: when the channel's sweep gives up on it.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  void SendFailed(Error err) {
    {
      std::lock_guard lk(mu);
      if (state != State::kWaiting) return;
      send_error = std::move(err);
      state = State::kSendFailed;
    }
    Completed();
  }

  // Hands over the reply unless the request is already completed.
  bool Offer(Message msg) {
    {
      std::lock_guard lk(mu);
      if (state != State::kWaiting) return false;
      reply = std::move(msg);
      state = State::kReplied;
    }
    Completed();
    return true;
  }

  void Complete(State final_state) {
    {
      std::lock_guard lk(mu);
      if (state != State::kWaiting) return;
      state = final_state;
    }
    Completed();
  }

 private:
  // Only the one transition out of kWaiting gets here, so on_done runs once.
  void Completed() {
    cv.notify_all();
    if (on_done) on_done();
  }
};

GRPCChannel::GRPCChannel(std::string agent_id, std::shared_ptr<MessageStream> stream, GRPCChannelOptions opts)
    : agent_id_(std::move(agent_id)),
      stream_(std::move(stream)),
      opts_(std::move(opts)),
      log_(logger::GetLogger(kLoggerName).WithValues("agentID", agent_id_)) {}

std::shared_ptr<GRPCChannel> NewGRPCChannel(std::string agent_id, std::shared_ptr<MessageStream> stream,
                                            GRPCChannelOptions opts) {
  return std::shared_ptr<GRPCChannel>(new GRPCChannel(std::move(agent_id), std::move(stream), std::move(opts)));
}

GRPCChannel::~GRPCChannel() { Close(); }

void GRPCChannel::Deliver(agent::Message&& wire) {
  if (done_.load()) return;
  Dispatch(FromProto(std::move(wire)));
}

bool GRPCChannel::CompleteRequest(agent::Message& wire) {
  if (wire.request_id().empty() || done_.load()) return false;
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lk(pending_mu_);
    auto it = pending_requests_.find(wire.request_id());
    if (it == pending_requests_.end()) return false;
    slot = it->second;
  }
  // A reply for a request that is already completed is dropped, as Deliver drops it.
  slot->Offer(FromProto(std::move(wire)));
  return true;
}

void GRPCChannel::StreamEnded(const Error& reason) {
  if (!done_.load()) log_.Error("receiveLoop: stream.Recv() error", "error", reason);
  Close();
}

void GRPCChannel::Dispatch(Message msg) {
  if (!msg.RequestID.empty()) {
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard lk(pending_mu_);
      if (auto it = pending_requests_.find(msg.RequestID); it != pending_requests_.end()) slot = it->second;
    }
    if (slot) {
      // A reply for a request that is already completed is dropped.
      slot->Offer(std::move(msg));
      return;
    }
  }

  {
    std::shared_lock lk(subscribers_mu_);
    for (const auto& sub : subscribers_) {
      log_.Debug("Notifying subscriber", "messageType", msg.Type);
      sub->subscriber->HandleMessage(msg);
    }
  }

  if (done_.load()) {
    log_.Info("receiveLoop: done signaled while sending message");
    return;
  }
  if (opts_.unsolicited) {
    opts_.unsolicited(msg);
    return;
  }
  std::string type = msg.Type;
  if (!message_ch_.TryPush(std::move(msg)) && message_ch_.Closed()) {
    log_.Debug("Recovered from messageCh send panic (channel closed)", "messageType", type);
  }
}

Result<Message> GRPCChannel::Receive() {
  auto msg = message_ch_.Pop(Context::Background());
  if (!msg) return Fail("channel closed");
  return std::move(*msg);
}

Status GRPCChannel::Send(const Message& msg) {
  agent::Message wire;
  ToProto(msg, agent_id_, &wire);
  std::lock_guard lk(send_mu_);
  if (stream_end_) return Fail(Wrap(*stream_end_, "GRPCChannel.Send: failed to send message"));
  if (auto st = stream_->Write(wire); !st) {
    return Fail(Wrap(st.error(), "GRPCChannel.Send: failed to send message"));
  }
  return Ok();
}

void GRPCChannel::EndStream(const Error& reason, const std::function<void()>& finish) {
  std::lock_guard lk(send_mu_);
  if (stream_end_) return;
  stream_end_ = reason;
  if (finish) finish();
}

namespace {

// What a completed request returns: its reply, or why there is none.
template <class State>
Result<Message> Outcome(State state, Message reply, std::optional<Error> send_error, Duration timeout) {
  switch (state) {
    case State::kReplied:
      return reply;
    case State::kSendFailed:
      return Fail(std::move(*send_error));
    case State::kClosed:
      return Fail("channel closed while waiting for response");
    default:
      return Fail("request timeout after " + FormatDuration(timeout));
  }
}

}  // namespace

bool GRPCChannel::Launch(const logger::ExtendedLogger& log, Message msg, const std::shared_ptr<ReplySlot>& slot,
                         std::optional<Error>& failure) {
  const std::string request_id = msg.RequestID;
  {
    std::lock_guard lk(pending_mu_);
    // A closed channel reads no more replies, so waiting would only end in the time-out.
    if (pending_closed_) {
      failure = Error("channel closed while waiting for response");
      return false;
    }
    pending_requests_.emplace(request_id, slot);
  }
  log.Debug("SendRequest: stored request in pendingRequests", "requestID", request_id);

  // The content can carry secrets (manifests, secret names): only its size is logged.
  if (logger::Enabled(logger::Level::Debug)) {
    log.Debug("SendRequest: sending message", "message",
              Json{{"type", msg.Type},
                   {"requestId", msg.RequestID},
                   {"correlationId", msg.CorrelationID},
                   {"contentLength", msg.Content.size()}});
  }
  // The request is not waited for on its way out: the one wait is for the reply, which its
  // failed write completes as well.
  agent::Message wire;
  ToProto(std::move(msg), agent_id_, &wire);
  std::lock_guard lk(send_mu_);
  if (stream_end_) {
    {
      std::lock_guard plk(pending_mu_);
      pending_requests_.erase(request_id);
    }
    failure = Wrap(*stream_end_, "GRPCChannel.Send: failed to send message");
    return false;
  }
  stream_->Queue(std::move(wire), [slot](Status written) {
    if (!written) slot->SendFailed(Wrap(written.error(), "GRPCChannel.Send: failed to send message"));
  });
  return true;
}

Result<Message> GRPCChannel::SendRequest(const Context& ctx, Message msg) {
  // The wait ignores the caller's cancellation and deadline on purpose: an agent command gets its
  // full time however short the HTTP request's own deadline.
  const auto timeout = opts_.request_timeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  msg.RequestID = NewUUID();
  msg.CorrelationID = logger::RequestIDFromContext(ctx);
  const std::string request_id = msg.RequestID;

  auto slot = std::make_shared<ReplySlot>();
  std::optional<Error> failure;
  if (!Launch(logger::GetLogger(kLoggerName).WithContext(ctx), std::move(msg), slot, failure)) {
    return Fail(std::move(*failure));
  }

  std::unique_lock lk(slot->mu);
  slot->cv.wait_until(lk, deadline, [&] { return slot->state != ReplySlot::State::kWaiting; });
  if (slot->state == ReplySlot::State::kWaiting) slot->state = ReplySlot::State::kGaveUp;
  const auto state = slot->state;
  Message reply = std::move(slot->reply);
  std::optional<Error> send_error = std::move(slot->send_error);
  lk.unlock();
  {
    std::lock_guard plk(pending_mu_);
    pending_requests_.erase(request_id);
  }
  return Outcome(state, std::move(reply), std::move(send_error), timeout);
}

void GRPCChannel::SendRequestAsync(const Context& ctx, Message msg, std::function<void(Result<Message>)> done) {
  auto timers = opts_.timers.lock();
  if (!timers) {
    Channel::SendRequestAsync(ctx, std::move(msg), std::move(done));
    return;
  }
  const auto timeout = opts_.request_timeout;
  msg.RequestID = NewUUID();
  msg.CorrelationID = logger::RequestIDFromContext(ctx);

  auto slot = std::make_shared<ReplySlot>();
  // Runs on the thread that completes the request. The channel may be gone by then (its close
  // completes every request), so it is reached only through a weak reference.
  slot->on_done = [weak = weak_from_this(), raw = slot.get(), request_id = msg.RequestID, timeout,
                   offload = opts_.offload, done = std::move(done)]() mutable {
    std::unique_lock lk(raw->mu);
    const auto state = raw->state;
    Message reply = std::move(raw->reply);
    std::optional<Error> send_error = std::move(raw->send_error);
    lk.unlock();
    if (auto self = weak.lock()) {
      std::lock_guard plk(self->pending_mu_);
      self->pending_requests_.erase(request_id);
    }
    if (offload && reply.Content.size() > kInlineReplyBytes) {
      offload([done = std::move(done), outcome = std::make_shared<Result<Message>>(Outcome(
                                           state, std::move(reply), std::move(send_error), timeout))]() mutable {
        done(std::move(*outcome));
      });
      return;
    }
    done(Outcome(state, std::move(reply), std::move(send_error), timeout));
  };
  // The wait ignores the caller's cancellation and deadline, as SendRequest's does. One sweep per
  // channel ends the waits that ran out, so a request costs no timer of its own.
  slot->deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Error> failure;
  if (!Launch(logger::GetLogger(kLoggerName).WithContext(ctx), std::move(msg), slot, failure)) {
    // Never registered: completed here, as SendRequest returns at once.
    {
      std::lock_guard lk(slot->mu);
      slot->send_error = std::move(failure);
    }
    slot->Complete(ReplySlot::State::kSendFailed);
    return;
  }
  std::lock_guard lk(pending_mu_);
  if (!sweep_timer_ && !pending_closed_) ArmSweep(*timers, *slot->deadline);
}

void GRPCChannel::ArmSweep(exec::Strand& timers, std::chrono::steady_clock::time_point when) {
  const auto delay = std::max(when - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  sweep_timer_ = timers.After(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Sweep();
  });
}

void GRPCChannel::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<ReplySlot>> expired;
  {
    std::lock_guard lk(pending_mu_);
    sweep_timer_.reset();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& [id, slot] : pending_requests_) {
      if (!slot->deadline) continue;
      if (*slot->deadline <= now) {
        expired.push_back(slot);
      } else if (!next || *slot->deadline < *next) {
        next = slot->deadline;
      }
    }
    auto timers = opts_.timers.lock();
    if (next && timers && !pending_closed_) ArmSweep(*timers, *next);
  }
  // Completing erases the request under the lock above, so it runs outside it.
  for (const auto& slot : expired) slot->Complete(ReplySlot::State::kGaveUp);
}

Context GRPCChannel::Subscribe(std::shared_ptr<MessageSubscriber> subscriber) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool closed = false;
  {
    std::unique_lock lk(subscribers_mu_);
    std::lock_guard ck(cancel_mu_);
    if (subscriptions_closed_) {
      closed = true;
    } else {
      auto sub = std::make_shared<Subscription>(Subscription{std::move(subscriber), cancel});
      subscribers_.push_back(sub);
      cancel_list_.push_back(std::move(sub));
    }
  }
  // A closed channel has no subscribers: the caller learns it from a context that has ended.
  if (closed) cancel();
  return ctx;
}

void GRPCChannel::Unsubscribe(const std::shared_ptr<MessageSubscriber>& subscriber) {
  std::shared_ptr<Subscription> removed;
  {
    std::unique_lock lk(subscribers_mu_);
    auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                           [&](const auto& s) { return s->subscriber == subscriber; });
    if (it == subscribers_.end()) return;
    removed = *it;
    subscribers_.erase(it);
    std::lock_guard ck(cancel_mu_);
    std::erase(cancel_list_, removed);
  }
  // Cancellation callbacks run outside the channel's locks.
  removed->cancel();
}

void GRPCChannel::Close() {
  std::call_once(close_once_, [this] { CloseOnce(); });
}

void GRPCChannel::CloseOnce() {
  log_.Info("Executing Close() logic");
  done_.store(true);
  message_ch_.Close();

  std::unordered_map<std::string, std::shared_ptr<ReplySlot>> pending;
  std::shared_ptr<exec::Timer> sweep;
  {
    std::lock_guard lk(pending_mu_);
    pending_closed_ = true;
    pending.swap(pending_requests_);
    sweep = std::move(sweep_timer_);
  }
  sweep.reset();
  for (auto& [id, slot] : pending) slot->Complete(ReplySlot::State::kClosed);

  // Cancel first: a subscriber that holds up the receive loop (and with it the subscriber lock)
  // is released by its cancellation.
  std::vector<std::shared_ptr<Subscription>> to_cancel;
  {
    std::lock_guard ck(cancel_mu_);
    subscriptions_closed_ = true;
    to_cancel.swap(cancel_list_);
  }
  for (const auto& sub : to_cancel) sub->cancel();

  std::vector<std::shared_ptr<Subscription>> removed;
  {
    std::unique_lock lk(subscribers_mu_);
    removed.swap(subscribers_);
  }
  removed.clear();
  if (opts_.on_close) opts_.on_close();
  log_.Info("Close() completed");
}

}  // namespace velka::channel
