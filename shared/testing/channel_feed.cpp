/*
 * Queues messages and one end reason under a mutex and hands them to a channel from a background
 * thread. Push and End only change the shared state and wake that thread; Deliver takes one item
 * per turn and calls the channel with the lock released, so the channel may push again from inside
 * the call. Both the feed and the thread own the state.
 */
#include "shared/testing/channel_feed.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "proto/agent.pb.h"
#include "shared/channel/grpc_channel.h"

namespace velka::testing {

// Shared with the delivering thread, which may outlive the feed.
struct ChannelFeed::State {
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::deque<agent::Message> incoming;
  std::optional<std::string> end;
  bool end_delivered = false;
  // Weak, so the feed does not keep its channel alive.
  std::weak_ptr<channel::GRPCChannel> channel;
};

ChannelFeed::ChannelFeed() : st_(std::make_shared<State>()) {}

ChannelFeed::~ChannelFeed() {
  if (!deliverer_.joinable()) return;
  deliverer_.request_stop();
  // A thread cannot join itself. The detached loop still owns its state and returns at its next
  // wait, since stop is already requested.
  if (deliverer_.get_id() == std::this_thread::get_id()) {
    deliverer_.detach();
  } else {
    deliverer_.join();
  }
}

void ChannelFeed::Attach(const std::shared_ptr<channel::GRPCChannel>& ch) {
  {
    std::lock_guard lk(st_->mu);
    st_->channel = ch;
  }
  deliverer_ = std::jthread([st = st_](std::stop_token stop) { Deliver(st, stop); });
}

void ChannelFeed::Push(agent::Message msg) {
  {
    std::lock_guard lk(st_->mu);
    st_->incoming.push_back(std::move(msg));
  }
  st_->cv.notify_all();
}

void ChannelFeed::End(std::string reason) {
  {
    std::lock_guard lk(st_->mu);
    if (!st_->end) st_->end = std::move(reason);
  }
  st_->cv.notify_all();
}

std::optional<std::string> ChannelFeed::Ended() const {
  std::lock_guard lk(st_->mu);
  return st_->end;
}

void ChannelFeed::Deliver(const std::shared_ptr<State>& st, std::stop_token stop) {
  while (true) {
    std::optional<agent::Message> msg;
    std::optional<std::string> end;
    std::shared_ptr<channel::GRPCChannel> ch;
    {
      std::unique_lock lk(st->mu);
      // The wait also returns on a stop request, so whatever is still queued then is dropped.
      st->cv.wait(lk, stop, [&] { return !st->incoming.empty() || (st->end && !st->end_delivered); });
      if (stop.stop_requested()) return;
      // Messages go before the end: two queued messages and an end take three turns.
      if (!st->incoming.empty()) {
        msg = std::move(st->incoming.front());
        st->incoming.pop_front();
      } else {
        end = *st->end;
        st->end_delivered = true;
      }
      ch = st->channel.lock();
    }
    // With the channel gone, the item just taken is discarded.
    if (!ch) continue;
    if (msg) {
      ch->Deliver(std::move(*msg));
    } else {
      ch->StreamEnded(Error(*end));
    }
  }
}

}  // namespace velka::testing
