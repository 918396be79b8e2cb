#pragma once

#include <chrono>
#include <string>

#include <nats/nats.h>

#include "shared/base/error.h"

namespace velka::nats {

// How long a lost connection waits between two tries to come back, and how much it keeps of
// what is published meanwhile.
inline constexpr std::chrono::milliseconds kReconnectWait{250};
inline constexpr int kReconnectBufferBytes = 8 * 1024 * 1024;

// A client connection to the server at `url`, as every connection of the process is made:
// `name` is its client name (and its name in the log), `timeout` bounds the first connect.
// Once connected it never gives up on the server: a lost connection tries again every
// kReconnectWait without limit, buffering publishes meanwhile. The loss is logged at ERROR,
// the return at INFO, and a close forced by the server (with its reason) at ERROR; a
// deliberate close is not logged. Asynchronous subscriptions share the library's delivery
// threads instead of starting one each. The caller owns the connection (natsConnection_Destroy).
Result<natsConnection*> Connect(const std::string& url, const std::string& name,
                                std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace velka::nats
