#include "proxy/server/grpc/session.h"

#include <unistd.h>

#include <vector>

#include "proxy/manager/manager_interface.h"
#include "proxy/server/grpc/certificates.h"
#include "proxy/server/grpc/heartbeat_monitor.h"
#include "shared/crypto/crypto.h"
#include "shared/logger/logger.h"

namespace velka::grpcserver {

// ---- StreamIo ----

class StreamIo::ReactorImpl final : public StreamIo::Reactor {
 public:
  explicit ReactorImpl(std::shared_ptr<StreamIo> io) : io_(std::move(io)) {}
  void OnReadDone(bool ok) override { io_->OnReadDone(ok); }
  void OnWriteDone(bool ok) override { io_->OnWriteDone(ok); }
  void OnCancel() override { io_->OnCancel(); }
  void OnDone() override { delete this; }

 private:
  std::shared_ptr<StreamIo> io_;
};

std::pair<std::shared_ptr<StreamIo>, StreamIo::Reactor*> StreamIo::Create() {
  auto io = std::make_shared<StreamIo>();
  auto* reactor = new ReactorImpl(io);
  io->reactor_ = reactor;
  io->StartNextRead();
  return {io, reactor};
}

void StreamIo::StartNextRead() {
  // gRPC may run OnReadDone inside StartRead on this thread, so only ops_mu_ is held here.
  std::lock_guard ops(ops_mu_);
  if (finished_) return;
  reactor_->StartRead(&read_buf_);
}

void StreamIo::OnReadDone(bool ok) {
  {
    std::lock_guard lk(mu_);
    if (ok) {
      inbox_ = std::move(read_buf_);
      read_buf_.Clear();
    } else {
      read_closed_ = true;
    }
  }
  cv_.notify_all();
}

void StreamIo::OnWriteDone(bool ok) {
  {
    std::lock_guard lk(mu_);
    write_ok_ = ok;
    write_pending_ = false;
  }
  cv_.notify_all();
}

void StreamIo::OnCancel() {
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

const Error& StreamIo::ErrReadDeadline() {
  static const Error err("read deadline exceeded");
  return err;
}

Status StreamIo::Read(agent::Message& out, std::stop_token stop) {
  return ReadWithin(out, std::move(stop), std::nullopt);
}

Status StreamIo::ReadUntil(agent::Message& out, std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  return ReadWithin(out, std::move(stop), deadline);
}

Status StreamIo::ReadWithin(agent::Message& out, std::stop_token stop,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  {
    std::unique_lock lk(mu_);
    auto ready = [&] { return inbox_.has_value() || read_closed_ || cancelled_; };
    if (deadline) {
      cv_.wait_until(lk, stop, *deadline, ready);
    } else {
      cv_.wait(lk, stop, ready);
    }
    if (!inbox_) {
      if (cancelled_) return Fail("context canceled");
      if (read_closed_) return Fail("EOF");
      if (!stop.stop_requested()) return Fail(ErrReadDeadline());
      return Fail("read stopped");
    }
    out = std::move(*inbox_);
    inbox_.reset();
  }
  StartNextRead();
  return Ok();
}

Status StreamIo::Write(const agent::Message& msg) {
  {
    std::lock_guard ops(ops_mu_);
    if (finished_) return Fail("stream finished");
    {
      std::lock_guard lk(mu_);
      if (cancelled_) return Fail("context canceled");
      write_buf_ = msg;
      write_pending_ = true;
    }
    reactor_->StartWrite(&write_buf_);
  }
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !write_pending_; });
  if (!write_ok_) return Fail("stream closed");
  return Ok();
}

void StreamIo::Finish(const grpc::Status& status) {
  {
    std::lock_guard ops(ops_mu_);
    if (finished_) return;
    finished_ = true;
    reactor_->Finish(status);
  }
  {
    std::lock_guard lk(mu_);
    read_closed_ = true;
  }
  cv_.notify_all();
}

// ---- session ----

namespace {

constexpr std::string_view kProxyChallenge = "proxy_challenge";
constexpr std::string_view kAgentChallenge = "agent_challenge";
constexpr std::string_view kProxyChallengeResponse = "proxy_challenge_response";
constexpr std::string_view kHeartbeat = "heartbeat";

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
  Refusal(Error err) : error(std::move(err)) {}  // NOLINT(google-explicit-constructor)
  Refusal(grpc::StatusCode c, Error err) : error(std::move(err)), code(c) {}
  Error error;
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
};

class SessionRun {
 public:
  SessionRun(manager::ManagerInterface& manager, ChannelRegistrations& registrations, std::shared_ptr<StreamIo> io,
             const SessionSettings& settings, std::stop_token stop)
      : registrations_(registrations),
        manager_(manager),
        io_(std::move(io)),
        settings_(settings),
        stop_(std::move(stop)),
        log_(logger::GetLogger("proxy.server.grpc.bidirectional").WithValues("gid", static_cast<long>(::gettid()))) {}

  void Run() {
    std::optional<Refusal> refused = Handshake();
    Error result = refused ? refused->error : Serve();
    if (!refused) Cleanup();
    const grpc::Status status(refused ? refused->code : grpc::StatusCode::UNKNOWN, result.Message());
    if (channel_) {
      channel_->EndStream(result, [&] { io_->Finish(status); });
    } else {
      io_->Finish(status);
    }
  }

 private:
  // Steps up to the channel's registration; what refuses the stream, or nothing once channel_
  // is registered.
  std::optional<Refusal> Handshake() {
    agent::Message first;
    // A stream that never speaks would hold this thread for as long as its peer keeps it open.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              settings_.first_message_timeout);
    if (auto st = io_->ReadUntil(first, stop_, deadline); !st) {
      if (Is(st.error(), StreamIo::ErrReadDeadline())) {
        const std::string timeout = FormatDuration(settings_.first_message_timeout);
        log_.Warn("Connection rejected: No initial message in time", "timeout", timeout);
        return Refusal(grpc::StatusCode::DEADLINE_EXCEEDED,
                       Errorf("first message not received within {}", timeout));
      }
      log_.Error("Error receiving initial message", "error", st.error());
      return st.error();
    }
    agent_id_ = first.agent_id();
    if (agent_id_.empty()) {
      log_.Error("Connection rejected: No agent ID provided");
      return Error("no agent ID provided");
    }
    log_ = log_.WithValues("agentID", agent_id_);

    // The challenge proves only that the caller holds the keys of the agent it names; the
    // certificate must be that agent's own too, or one agent's certificate opens every other.
    auto units = CertificateOrganizationalUnits(settings_.client_certificate);
    if (!units || units->size() != 1 || units->front() != agent_id_) {
      log_.Warn("Connection rejected: Client certificate was not issued to this agent", "certificateOU",
                units ? *units : std::vector<std::string>{});
      return Refusal(grpc::StatusCode::UNAUTHENTICATED,
                     Error("mTLS: client certificate was not issued to the agent named on the stream"));
    }

    auto agent = manager_.GetAgent(agent_id_);
    if (!agent) {
      log_.Error("Connection rejected: Agent not found");
      return Error("agent not found");
    }
    if (!agent->Credentials) {
      log_.Error("Connection rejected: Agent credentials not found");
      return Error("agent credentials not found");
    }
    const models::AgentCredentials creds = *agent->Credentials;

    const std::string challenge = "proxy_challenge_" + std::to_string(Time::Now().UnixNano());
    log_.Info("Signing challenge with private key belonging to agent");
    auto signature = crypto::SignMessage(challenge, creds.PrivateKey);
    if (!signature) return Errorf("failed to sign challenge: {}", signature.error().Message());
    if (auto st = io_->Write(HandshakeMessage(agent_id_, kProxyChallenge, challenge + ":" + *signature)); !st) {
      return Errorf("failed to send challenge: {}", st.error().Message());
    }

    agent::Message answer;
    if (auto st = io_->Read(answer, stop_); !st) {
      return Errorf("failed to receive challenge response: {}", st.error().Message());
    }
    if (answer.type() != kAgentChallenge) return Errorf("expected agent challenge, got {}", answer.type());
    auto parts = Split(answer.content(), ':');
    if (parts.size() != 4) return Error("invalid challenge format");
    if (parts[0] != challenge) return Error("challenge nonce mismatch");
    if (!crypto::VerifySignature(parts[0], parts[1], creds.AgentPublicKey)) return Error("invalid agent signature");
    if (!crypto::VerifySignature(parts[2], parts[3], creds.AgentPublicKey)) {
      return Error("invalid agent challenge signature");
    }
    auto reply = crypto::SignMessage(parts[2], creds.PrivateKey);
    if (!reply) return Errorf("failed to sign agent challenge: {}", reply.error().Message());
    if (auto st = io_->Write(HandshakeMessage(agent_id_, kProxyChallengeResponse, parts[2] + ":" + *reply)); !st) {
      return Errorf("failed to send challenge response: {}", st.error().Message());
    }
    log_.Info("Mutual authentication successful for agent");

    channel_ = channel::NewGRPCChannel(agent_id_, io_);
    registrations_.Set(agent_id_, channel_.get(), Time::Now());
    if (auto previous = manager_.SetAgentChannel(agent_id_, channel_)) {
      log_.Warn("Agent reconnected with an existing stream. Closing old stream.");
      previous->Close();
    }
    manager_.UpdateAgentStatus(agent_id_, std::string(models::AgentStatusConnected));
    log_.Info("Agent connected, channel is set");
    return std::nullopt;
  }

  // Reads the agent's unsolicited messages until the channel closes.
  Error Serve() {
    auto clients = manager_.GetClientManager();
    while (true) {
      log_.Debug("Waiting for message from agent");
      auto msg = channel_->Receive();
      if (!msg) {
        log_.Error("Error receiving message from agent", "error", msg.error());
        return msg.error();
      }
      if (msg->Type != kHeartbeat) continue;
      log_.Debug("Received heartbeat from agent", "agentID", agent_id_, "content", msg->Content);
      std::string status(models::AgentStatusUnhealthy);
      std::string version = "unknown";
      auto parts = Split(msg->Content, ':', 3);
      if (parts.size() >= 2 && parts[0] == "Heartbeat") {
        if (parts[1] == "healthy") status = std::string(models::AgentStatusActive);
        if (parts.size() == 3 && !parts[2].empty()) version = parts[2];
      }
      auto current = manager_.GetAgent(agent_id_);
      if (!current) {
        log_.Error("Error getting agent", "error", current.error());
        return current.error();
      }
      manager_.UpdateAgentHeartbeatData(agent_id_, status, version);
      if (status == models::AgentStatusActive && current->Status != models::AgentStatusActive && clients) {
        clients->SetAgentConnected(agent_id_);
      }
    }
  }

  void Cleanup() {
    log_.Info("Starting deferred cleanup for agent");
    registrations_.Forget(agent_id_, channel_.get());
    auto clients = manager_.GetClientManager();
    auto client_steps = [&] {
      if (clients) {
        clients->SetAgentDisconnected(agent_id_);
        clients->RemoveClient(agent_id_);
      }
      log_.Info("Agent disconnected and client removed.");
    };
    if (manager_.CompareAndRemoveAgentChannel(agent_id_, channel_)) {
      log_.Info("Channel is current, performing full cleanup.");
      manager_.UpdateAgentStatus(agent_id_, std::string(models::AgentStatusDisconnected));
      client_steps();
    } else if (manager_.GetAgentChannel(agent_id_)) {
      log_.Warn("Channel was replaced by a newer connection. Only closing this stream.");
      channel_->Close();
    } else {
      channel_->Close();
      client_steps();
    }
    log_.Info("Deferred cleanup finished for agent");
  }

  ChannelRegistrations& registrations_;
  manager::ManagerInterface& manager_;
  std::shared_ptr<StreamIo> io_;
  const SessionSettings& settings_;
  std::stop_token stop_;
  logger::ExtendedLogger log_;
  std::string agent_id_;
  std::shared_ptr<channel::GRPCChannel> channel_;
};

}  // namespace

void RunSession(manager::ManagerInterface& manager, ChannelRegistrations& registrations, std::shared_ptr<StreamIo> io,
                const SessionSettings& settings, std::stop_token stop) {
  SessionRun(manager, registrations, std::move(io), settings, std::move(stop)).Run();
}

}  // namespace velka::grpcserver
