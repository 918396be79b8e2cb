#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/channel/message.h"

namespace velka::channel {

// Receives every unsolicited message of a channel, on the channel's receive loop.
class MessageSubscriber {
 public:
  virtual ~MessageSubscriber() = default;
  // Whether the subscriber took the message; the channel ignores the answer. Must return quickly.
  virtual bool HandleMessage(const Message& msg) = 0;
};

// One agent's live message link.
class Channel {
 public:
  virtual ~Channel() = default;

  // Ends the channel; any number of calls from any thread, only the first acts.
  virtual void Close() = 0;
  virtual std::string GetAgentID() const = 0;
  // The next queued unsolicited message, waiting for one; "channel closed" once closed and drained.
  virtual Result<Message> Receive() = 0;
  // Writes one message to the agent without waiting for an answer.
  virtual Status Send(const Message& msg) = 0;
  // Sends `msg` as a request and waits for the agent's message with the same request id.
  virtual Result<Message> SendRequest(const Context& ctx, Message msg) = 0;
  // The same without a waiting thread: `done` runs once with what SendRequest would return,
  // on whichever thread completes the request (the one reading the reply, a timer's, or this
  // one when the request fails at once). Channels that cannot wait without a thread run
  // SendRequest here and call `done` before returning.
  virtual void SendRequestAsync(const Context& ctx, Message msg, std::function<void(Result<Message>)> done) {
    done(SendRequest(ctx, std::move(msg)));
  }
  // Whether SendRequestAsync returns before the reply, with no thread waiting for it.
  virtual bool RepliesWithoutWaiting() const { return false; }
  // Registers a subscriber; the returned context is cancelled when it is removed or the channel
  // closes (at once when the channel is already closed).
  virtual Context Subscribe(std::shared_ptr<MessageSubscriber> subscriber) = 0;
  // Removes the first registration of this very subscriber and cancels its context.
  virtual void Unsubscribe(const std::shared_ptr<MessageSubscriber>& subscriber) = 0;
};

}  // namespace velka::channel
