/*
 * Runs one agent's stream from its first message to its final status. StreamIo turns completions
 * into a read loop and a queue that writes one message at a time, with its flags guarded by
 * ops_mu_; Session moves through handshake, registration and heartbeats on a separate work strand.
 * A message is offered to on_reply where its read completes, then crosses the stream's strand to
 * OnStreamMessage, which gives it to the channel, or to the handshake while no channel exists. A
 * session closes through Session::End, which asks the stream to Finish; OnDone is the stream's
 * last event.
 */
#include "proxy/server/grpc/session.h"

#include <atomic>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "proxy/manager/agent_link.h"
#include "proxy/server/grpc/certificates.h"
#include "proxy/server/grpc/heartbeat_monitor.h"
#include "shared/crypto/crypto.h"
#include "shared/executor/executor.h"
#include "shared/logger/logger.h"

namespace velka::grpcserver {

// ---- StreamIo ----

StreamIo::StreamIo(std::shared_ptr<exec::Strand> strand) : strand_(std::move(strand)) {}

std::shared_ptr<StreamIo> StreamIo::Create(std::shared_ptr<exec::Strand> strand, Ops* ops) {
  // The constructor is private, so std::make_shared cannot reach it and a plain new is used.
  std::shared_ptr<StreamIo> io(new StreamIo(std::move(strand)));
  io->ops_ = ops;
  return io;
}

void StreamIo::Start(Handlers handlers) {
  {
    std::lock_guard ops(ops_mu_);
    // Kept apart from handlers_, because End empties handlers_ on the strand while OnReadDone may
    // be calling on_reply_ on another thread.
    on_reply_ = std::move(handlers.on_reply);
    handlers_ = std::move(handlers);
  }
  StartNextRead();
}

void StreamIo::StartNextRead() {
  std::lock_guard ops(ops_mu_);
  // OnDone clears ops_ and sets done_ under the same lock, so this test also keeps the call below
  // off a null pointer.
  if (finished_ || done_ || ended_) return;
  ops_->StartRead(&read_buf_);
}

void StreamIo::OnReadDone(bool ok) {
  // A failed read means that no more messages will come, so no further read is started.
  if (!ok) {
    End(Error("EOF"));
    return;
  }
  if (on_reply_ && on_reply_(read_buf_)) {
    // The reply may have been moved out of the buffer, so it is cleared before the next read fills
    // it.
    read_buf_.Clear();
    StartNextRead();
    return;
  }
  // The message moves into storage of its own, which frees read_buf_ for the next read while the
  // strand still has this one to handle.
  auto msg = std::make_shared<agent::Message>(std::move(read_buf_));
  read_buf_.Clear();
  strand_->Post([self = shared_from_this(), msg] {
    // Once End's step has emptied handlers_, a message still posted behind it is dropped here.
    if (self->handlers_.on_message) self->handlers_.on_message(std::move(*msg));
  });
  // Started only after the post above: with one read outstanding at a time, messages are posted in
  // the order they arrived.
  StartNextRead();
}

void StreamIo::OnCancel() { End(Error("context canceled")); }

// Reached from a failed read, a cancellation and OnDone, in whatever order they come; ended_ lets
// only the first reason through. If OnCancel is followed by a failed read, on_end sees "context
// canceled" and the "EOF" is ignored.
void StreamIo::End(const Error& reason) {
  {
    std::lock_guard ops(ops_mu_);
    if (ended_) return;
    ended_ = true;
  }
  strand_->Post([self = shared_from_this(), reason] {
    // The handlers hold the session, which holds the stream: dropping them ends the cycle.
    Handlers handlers = std::move(self->handlers_);
    // A moved-from std::function is left in an unspecified state, so the handlers are reset
    // explicitly for the tests in OnReadDone's posted step.
    self->handlers_ = Handlers{};
    if (handlers.on_end) handlers.on_end(reason);
  });
}

void StreamIo::WriteAsync(agent::Message msg, std::function<void(bool)> done) {
  std::unique_lock ops(ops_mu_);
  if (finished_ || finish_ || done_) {
    // Released first so that the callback can use the stream without this call holding the lock.
    ops.unlock();
    if (done) done(false);
    return;
  }
  // push_back on a deque leaves references to its elements valid, so the front message stays where
  // the write in flight reads it.
  writes_.push_back(Outgoing{std::move(msg), std::move(done)});
  // With a write in flight, OnWriteDone will start this one when its turn comes.
  if (writing_) return;
  writing_ = true;
  ops_->StartWrite(&writes_.front().msg);
}

// Settles the front message, then either starts the next write or issues a Finish that was
// waiting. Callbacks are collected under the lock and called after this scope has released it,
// since they may queue more messages.
void StreamIo::OnWriteDone(bool ok) {
  std::function<void(bool)> done;
  std::vector<std::function<void(bool)>> dropped;
  {
    std::lock_guard ops(ops_mu_);
    done = std::move(writes_.front().done);
    writes_.pop_front();
    // With A in flight and B and C queued, a Finish lets A report its own result, while B and C
    // get false here without being sent. A failed write drops the rest in the same way.
    if (!ok || finish_ || done_) {
      for (auto& w : writes_) dropped.push_back(std::move(w.done));
      writes_.clear();
    }
    if (writes_.empty()) {
      writing_ = false;
      // StreamIo::Finish only stored its status while a write was in flight; now that none is, it
      // can be issued.
      if (finish_ && !finished_ && !done_) {
        finished_ = true;
        ops_->Finish(*finish_);
      }
    } else {
      ops_->StartWrite(&writes_.front().msg);
    }
  }
  if (done) done(ok);
  for (auto& d : dropped) {
    if (d) d(false);
  }
}

// Blocks on a promise that WriteAsync's callback fulfils. The callback runs on refusal, completion
// or drop, so the wait ends even when the stream finishes between the check here and the one in
// WriteAsync; the error is then WriteFailure's instead of "stream finished".
Status StreamIo::Write(const agent::Message& msg) {
  {
    std::lock_guard ops(ops_mu_);
    if (finished_ || finish_ || done_) return Fail("stream finished");
  }
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto result = std::make_shared<std::promise<bool>>();
  auto written = result->get_future();
  WriteAsync(msg, [result](bool ok) { result->set_value(ok); });
  if (!written.get()) return Fail(WriteFailure());
  return Ok();
}

void StreamIo::Queue(agent::Message msg, std::function<void(Status)> written) {
  {
    std::unique_lock ops(ops_mu_);
    if (finished_ || finish_ || done_) {
      ops.unlock();
      written(Fail("stream finished"));
      return;
    }
  }
  // The callback runs from this stream's own completion (or at once), while the stream lives.
  WriteAsync(std::move(msg), [this, written = std::move(written)](bool ok) {
    if (ok) {
      written(Ok());
    } else {
      written(Fail(WriteFailure()));
    }
  });
}

// Tells an end that came from the call itself from one asked for here: ended_ without finish_
// gives "context canceled", anything else "stream closed". Once Finish has been asked for, the
// answer is "stream closed" even if the agent's side ended as well.
Error StreamIo::WriteFailure() {
  std::lock_guard ops(ops_mu_);
  if (ended_ && !finish_) return Error("context canceled");
  return Error("stream closed");
}

void StreamIo::Finish(const grpc::Status& status) {
  std::lock_guard ops(ops_mu_);
  if (finish_ || done_) return;
  // Storing the status already closes the queue to new writes, even when the Finish itself has to
  // wait.
  finish_ = status;
  if (writing_) return;  // issued when the write in flight completes
  finished_ = true;
  ops_->Finish(status);
}

// Must be the last event of the call: after it ops_ is null, and the done_ tests keep the other
// methods from using it. Writes still queued are told that they failed.
void StreamIo::OnDone() {
  std::vector<std::function<void(bool)>> dropped;
  {
    std::lock_guard ops(ops_mu_);
    done_ = true;
    ops_ = nullptr;
    for (auto& w : writes_) dropped.push_back(std::move(w.done));
    writes_.clear();
  }
  for (auto& d : dropped) {
    if (d) d(false);
  }
  // Reports the end to the session if neither a failed read nor a cancellation has done so;
  // otherwise ended_ makes it a no-op.
  End(Error("EOF"));
}

// ---- session ----

namespace {

// The first and third types are sent by the proxy, the second is the agent's answer between them;
// kHeartbeat is the one unsolicited type acted on afterwards.
constexpr std::string_view kProxyChallenge = "proxy_challenge";
constexpr std::string_view kAgentChallenge = "agent_challenge";
constexpr std::string_view kProxyChallengeResponse = "proxy_challenge_response";
constexpr std::string_view kHeartbeat = "heartbeat";

// Keeps empty parts, and with max_parts leaves the remainder unsplit in the last one: "a:b:c:d"
// with a limit of 3 gives "a", "b" and "c:d". Zero means no limit, and empty text gives one empty
// part, so the result is never empty.
std::vector<std::string> Split(std::string_view text, char sep, size_t max_parts = 0) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    if (max_parts != 0 && parts.size() + 1 == max_parts) break;
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) break;
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

agent::Message HandshakeMessage(const std::string& agent_id, std::string_view type, std::string content) {
  agent::Message msg;
  msg.set_agent_id(agent_id);
  msg.set_type(std::string(type));
  msg.set_content(std::move(content));
  return msg;
}

// Why a stream was refused before its channel was registered; session errors are code 2.
struct Refusal {
  // Implicit so that the handshake steps can return a plain Error, which then ends the call with
  // UNKNOWN.
  Refusal(Error err) : error(std::move(err)) {}  // NOLINT(google-explicit-constructor)
  Refusal(grpc::StatusCode c, Error err) : error(std::move(err)), code(c) {}
  Error error;
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
};

// A number per served stream, unique for the life of the process.
long NextSessionNumber() {
  // Relaxed order is enough, since only the uniqueness of the number matters and no other data is
  // published with it.
  static std::atomic<long> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// One stream's session. Every step runs on the session's work strand, one at a time; the
// stream's reads arrive on the stream's own strand and are handed over.
class Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(manager::AgentLookup& agents, manager::AgentStatusReporter& reporter,
          std::shared_ptr<ChannelRegistrations> registrations, std::shared_ptr<StreamIo> io,
          std::shared_ptr<exec::Strand> work, SessionSettings settings)
      : registrations_(std::move(registrations)),
        agents_(agents),
        reporter_(reporter),
        io_(std::move(io)),
        work_(std::move(work)),
        settings_(std::move(settings)),
        // Sessions have no thread of their own; a number per stream identifies what serves it.
        log_(logger::GetLogger("proxy.server.grpc.bidirectional").WithValues("gid", NextSessionNumber())) {}

  void Start() {
    auto self = shared_from_this();
    // A stream that never speaks would otherwise be kept for as long as its peer keeps it open.
    // The timer is set on the work strand, where it fires and is cancelled: a short deadline may
    // fire before this thread would have stored it. It is queued there before any message.
    work_->Post([self] {
      self->first_deadline_ = self->work_->After(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(self->settings_.first_message_timeout),
          [self] { self->OnFirstMessageDeadline(); });
    });
    // The stream keeps on_reply for its whole life, so a strong pointer here would form a cycle
    // with io_ that nothing breaks. The other two handlers may own the session because
    // StreamIo::End drops them.
    std::weak_ptr<Session> weak = self;
    io_->Start(StreamIo::Handlers{
        .on_message = [self](agent::Message&& msg) { self->OnStreamMessage(std::move(msg)); },
        .on_end = [self](const Error& reason) { self->work_->Post([self, reason] { self->OnStreamEnd(reason); }); },
        .on_reply = [weak](agent::Message& msg) {
          // A message without a request ID cannot answer a request, so it goes on to on_message
          // without touching the session.
          if (msg.request_id().empty()) return false;
          auto self = weak.lock();
          return self != nullptr && self->OnReply(msg);
        },
    });
  }

 private:
  enum class State { kFirst, kAnswer, kServing, kEnded };

  // Where a read completes: a reply goes straight to its waiting request.
  bool OnReply(agent::Message& msg) {
    // The pointer is copied under the lock and used outside it, so channel_mu_ is not held while
    // the channel works.
    std::shared_ptr<channel::GRPCChannel> ch;
    {
      std::lock_guard lk(channel_mu_);
      ch = channel_;
    }
    return ch != nullptr && ch->CompleteRequest(msg);
  }

  // On the stream's strand.
  void OnStreamMessage(agent::Message&& msg) {
    std::shared_ptr<channel::GRPCChannel> ch;
    {
      std::lock_guard lk(channel_mu_);
      ch = channel_;
    }
    if (ch) {
      ch->Deliver(std::move(msg));
      return;
    }
    // Until OnChallengeAnswer publishes a channel, messages belong to the handshake, whose state
    // may only be touched on the work strand.
    auto shared = std::make_shared<agent::Message>(std::move(msg));
    work_->Post([self = shared_from_this(), shared] { self->OnHandshakeMessage(*shared); });
  }

  void OnFirstMessageDeadline() {
    // The timer may have fired just before it was cancelled; its step then finds a later state and
    // does nothing.
    if (state_ != State::kFirst) return;
    const std::string timeout = FormatDuration(settings_.first_message_timeout);
    log_.Warn("Connection rejected: No initial message in time", "timeout", timeout);
    End(Refusal(grpc::StatusCode::DEADLINE_EXCEEDED, Errorf("first message not received within {}", timeout)));
  }

  void OnStreamEnd(const Error& reason) {
    // The state decides how the end is reported: during the handshake it refuses the stream with a
    // matching error, while a serving session only informs its channel and leaves the ending to
    // OnChannelClosed.
    switch (state_) {
      case State::kFirst:
        log_.Error("Error receiving initial message", "error", reason);
        End(Refusal(reason));
        return;
      case State::kAnswer:
        End(Refusal(Errorf("failed to receive challenge response: {}", reason.Message())));
        return;
      case State::kServing:
        // The channel closes with the stream; the session ends as the channel's reader would.
        if (channel_) channel_->StreamEnded(reason);
        return;
      case State::kEnded:
        return;
    }
  }

  void OnHandshakeMessage(const agent::Message& msg) {
    if (state_ == State::kFirst) {
      // The deadline covers only the arrival of a first message, so it is cancelled whatever that
      // message contains.
      if (first_deadline_) first_deadline_->Cancel();
      if (auto refused = OnFirstMessage(msg)) End(std::move(*refused));
    } else if (state_ == State::kAnswer) {
      if (auto refused = OnChallengeAnswer(msg)) End(std::move(*refused));
    }
    // Anything later reached the channel on the stream's strand.
  }

  // Takes only the agent ID from the first message and checks it against the certificate before
  // looking the agent up. It returns a Refusal for the caller to pass to End, or nothing once the
  // signed challenge is queued.
  std::optional<Refusal> OnFirstMessage(const agent::Message& first) {
    agent_id_ = first.agent_id();
    if (agent_id_.empty()) {
      log_.Error("Connection rejected: No agent ID provided");
      return Error("no agent ID provided");
    }
    log_ = log_.WithValues("agentID", agent_id_);

    // The challenge proves only that the caller holds the keys of the agent it names; the
    // certificate must be that agent's own too, or one agent's certificate opens every other.
    auto units = CertificateOrganizationalUnits(settings_.client_certificate);
    // Exactly one unit is accepted: for agent "a1" the list {"a1"} passes, while {"a1", "a2"}, an
    // empty list or an unreadable certificate is refused.
    if (!units || units->size() != 1 || units->front() != agent_id_) {
      log_.Warn("Connection rejected: Client certificate was not issued to this agent", "certificateOU",
                units ? *units : std::vector<std::string>{});
      return Refusal(grpc::StatusCode::UNAUTHENTICATED,
                     Error("mTLS: client certificate was not issued to the agent named on the stream"));
    }

    auto agent = agents_.GetAgent(agent_id_);
    if (!agent) {
      log_.Error("Connection rejected: Agent not found");
      return Error("agent not found");
    }
    if (!agent->Credentials) {
      log_.Error("Connection rejected: Agent credentials not found");
      return Error("agent credentials not found");
    }
    // A copy, so the answer is checked against the same keys that were in force when the challenge
    // was signed, even if the agent's record changes in between.
    creds_ = *agent->Credentials;

    // The text must contain no colon, because ':' separates the fields of the handshake messages
    // and OnChallengeAnswer compares the first field with this whole string.
    challenge_ = "proxy_challenge_" + std::to_string(Time::Now().UnixNano());
    log_.Info("Signing challenge with private key belonging to agent");
    auto signature = crypto::SignMessage(challenge_, creds_.PrivateKey);
    if (!signature) return Errorf("failed to sign challenge: {}", signature.error().Message());
    state_ = State::kAnswer;
    io_->WriteAsync(HandshakeMessage(agent_id_, kProxyChallenge, challenge_ + ":" + *signature),
                    WriteFailure("failed to send challenge: {}"));
    return std::nullopt;
  }

  // The answer has the form nonce:signature:agentNonce:agentSignature, where the first nonce is
  // the proxy's challenge sent back. Both signatures must verify with the agent's public key; the
  // proxy then signs the agent's nonce in return, which makes the authentication mutual.
  std::optional<Refusal> OnChallengeAnswer(const agent::Message& answer) {
    if (answer.type() != kAgentChallenge) return Errorf("expected agent challenge, got {}", answer.type());
    auto parts = Split(answer.content(), ':');
    // The split has no limit, so an extra colon gives five parts and is refused here rather than
    // hidden in the last field.
    if (parts.size() != 4) return Error("invalid challenge format");
    // Ties the answer to this session's challenge; a correctly signed answer to a different one
    // stops here.
    if (parts[0] != challenge_) return Error("challenge nonce mismatch");
    if (!crypto::VerifySignature(parts[0], parts[1], creds_.AgentPublicKey)) return Error("invalid agent signature");
    if (!crypto::VerifySignature(parts[2], parts[3], creds_.AgentPublicKey)) {
      return Error("invalid agent challenge signature");
    }
    auto reply = crypto::SignMessage(parts[2], creds_.PrivateKey);
    if (!reply) return Errorf("failed to sign agent challenge: {}", reply.error().Message());

    // The channel exists before the answer goes out, so that whatever the agent sends next
    // reaches it in order; its unsolicited messages wait for the registration below.
    auto weak = weak_from_this();
    channel::GRPCChannelOptions opts;
    // The session owns the channel, and the channel keeps these callbacks, so they hold the
    // session weakly to avoid a cycle. Both post to the work strand, where the session's state may
    // be touched.
    opts.unsolicited = [weak](const channel::Message& msg) {
      if (msg.Type != kHeartbeat) return;
      if (auto self = weak.lock()) {
        self->work_->Post([self, content = msg.Content] { self->OnHeartbeat(content); });
      }
    };
    opts.on_close = [weak] {
      if (auto self = weak.lock()) self->work_->Post([self] { self->OnChannelClosed(); });
    };
    // A request answered without a waiting thread ends its wait on the session's own lane.
    opts.timers = work_;
    opts.offload = settings_.offload;
    auto ch = channel::NewGRPCChannel(agent_id_, io_, std::move(opts));
    {
      std::lock_guard lk(channel_mu_);
      channel_ = ch;
    }
    // Serving begins before registration: heartbeats that arrive in between are kept in
    // early_heartbeats_ until Register runs.
    state_ = State::kServing;
    auto self = shared_from_this();
    io_->WriteAsync(HandshakeMessage(agent_id_, kProxyChallengeResponse, parts[2] + ":" + *reply),
                    [self](bool ok) {
                      // The write completes on another thread, so the outcome is taken back to the
                      // work strand. Registration waits for it, so an agent that never got the
                      // answer is not reported as connected.
                      self->work_->Post([self, ok] {
                        if (ok) {
                          self->Register();
                        } else {
                          self->End(Errorf("failed to send challenge response: {}", "stream closed"));
                        }
                      });
                    });
    return std::nullopt;
  }

  // Builds a write callback that ends the session on failure and ignores success. The format is
  // copied because the callback outlives the caller's view; "failed to send challenge: {}" becomes
  // "failed to send challenge: stream closed".
  std::function<void(bool)> WriteFailure(std::string_view format) {
    return [self = shared_from_this(), format = std::string(format)](bool ok) {
      if (ok) return;
      self->work_->Post([self, format] {
        self->End(Error(fmt::format(fmt::runtime(format), "stream closed")));
      });
    };
  }

  void Register() {
    // The session may have ended while the write was completing; registering it then would leave
    // an entry that no Cleanup removes.
    if (state_ != State::kServing || registered_) return;
    log_.Info("Mutual authentication successful for agent");
    registrations_->Set(agent_id_, channel_.get(), Time::Now());
    if (auto previous = reporter_.ReportConnected(agent_id_, channel_)) {
      log_.Warn("Agent reconnected with an existing stream. Closing old stream.");
      previous->Close();
    }
    log_.Info("Agent connected, channel is set");
    // Must be set before the loop below: otherwise OnHeartbeat would append to early_heartbeats_
    // while it is being iterated. If one of the reports ends the session, the remaining ones
    // return at the state check.
    registered_ = true;
    for (auto& content : early_heartbeats_) OnHeartbeat(content);
    early_heartbeats_.clear();
  }

  void OnHeartbeat(const std::string& content) {
    if (state_ != State::kServing) return;
    if (!registered_) {
      early_heartbeats_.push_back(content);
      return;
    }
    log_.Debug("Received heartbeat from agent", "agentID", agent_id_, "content", content);
    std::string status(models::AgentStatusUnhealthy);
    std::string version = "unknown";
    // "Heartbeat:healthy:1.4:beta" gives active and version "1.4:beta", as the limit of 3 keeps
    // later colons in the version. "Heartbeat:healthy" gives active and "unknown"; content in
    // another form is still reported, as unhealthy and "unknown".
    auto parts = Split(content, ':', 3);
    if (parts.size() >= 2 && parts[0] == "Heartbeat") {
      if (parts[1] == "healthy") status = std::string(models::AgentStatusActive);
      if (parts.size() == 3 && !parts[2].empty()) version = parts[2];
    }
    if (auto reported = reporter_.ReportHeartbeat(agent_id_, status, version); !reported) {
      log_.Error("Error getting agent", "error", reported.error());
      End(reported.error());
    }
  }

  void OnChannelClosed() {
    // End closes the channel itself, so a close notice that follows from that finds kEnded and is
    // ignored.
    if (state_ != State::kServing) return;
    const Error closed("channel closed");
    log_.Error("Error receiving message from agent", "error", closed);
    End(closed);
  }

  // Ends the session once: clean-up of a registered channel, then the call's end.
  void End(Refusal why) {
    if (state_ == State::kEnded) return;
    // Read before the state is overwritten: only a session that got through Register has something
    // for Cleanup to undo.
    const bool serving = state_ == State::kServing;
    state_ = State::kEnded;
    if (first_deadline_) first_deadline_->Cancel();
    if (serving && registered_) Cleanup();
    const grpc::Status status(why.code, why.error.Message());
    std::shared_ptr<channel::GRPCChannel> ch;
    {
      std::lock_guard lk(channel_mu_);
      ch = channel_;
    }
    if (ch) {
      // The lambda borrows status and this by reference, so EndStream has to call it before
      // returning.
      ch->EndStream(why.error, [&] { io_->Finish(status); });
      ch->Close();
    } else {
      io_->Finish(status);
    }
  }

  void Cleanup() {
    log_.Info("Starting deferred cleanup for agent");
    registrations_->Forget(agent_id_, channel_.get());
    // The channel goes along with the ID so that a session whose agent has reconnected can be told
    // from the current one. The outcome only selects the log lines here.
    switch (reporter_.ReportDisconnected(agent_id_, channel_)) {
      case manager::StreamEnd::kCurrent:
        log_.Info("Channel is current, performing full cleanup.");
        log_.Info("Agent disconnected and client removed.");
        break;
      case manager::StreamEnd::kReplaced:
        log_.Warn("Channel was replaced by a newer connection. Only closing this stream.");
        break;
      case manager::StreamEnd::kNoChannel:
        log_.Info("Agent disconnected and client removed.");
        break;
    }
    log_.Info("Deferred cleanup finished for agent");
  }

  const std::shared_ptr<ChannelRegistrations> registrations_;
  manager::AgentLookup& agents_;
  manager::AgentStatusReporter& reporter_;
  const std::shared_ptr<StreamIo> io_;
  const std::shared_ptr<exec::Strand> work_;
  const SessionSettings settings_;
  logger::ExtendedLogger log_;

  // Touched only on the work strand.
  State state_ = State::kFirst;
  std::shared_ptr<exec::Timer> first_deadline_;
  std::string agent_id_;
  models::AgentCredentials creds_;
  std::string challenge_;
  bool registered_ = false;
  std::vector<std::string> early_heartbeats_;

  // Set on the work strand, read on the stream's strand.
  std::mutex channel_mu_;
  // Assigned once, in OnChallengeAnswer. The work strand is its only writer and may read it
  // without the lock; other threads must take channel_mu_.
  std::shared_ptr<channel::GRPCChannel> channel_;
};

}  // namespace

void StartSession(manager::AgentLookup& agents, manager::AgentStatusReporter& reporter,
                  std::shared_ptr<ChannelRegistrations> registrations, std::shared_ptr<StreamIo> io,
                  std::shared_ptr<exec::Strand> work_strand, SessionSettings settings) {
  // No reference is kept here: the stream's handlers and the steps posted to the strands keep the
  // session alive until it ends.
  std::make_shared<Session>(agents, reporter, std::move(registrations), std::move(io), std::move(work_strand),
                            std::move(settings))
      ->Start();
}

}  // namespace velka::grpcserver
