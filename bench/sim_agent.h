#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "proto/agent.grpc.pb.h"
#include "shared/crypto/crypto.h"

// What the benchmarks' simulated agents share: the TLS dial to the proxy and one agent stream on
// gRPC's callback API (no thread per agent on the bench side) that says hello, answers the
// signature challenge, sends its first healthy heartbeat and hands every later message to Answer.
namespace velka::bench {

inline constexpr const char* kServerName = "velka-proxy";

inline std::shared_ptr<grpc::Channel> Dial(int port, const std::string& ca, const std::string& cert,
                                           const std::string& key) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca;
  tls.pem_cert_chain = cert;
  tls.pem_private_key = key;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(kServerName);
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  return grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port), grpc::SslCredentials(tls), args);
}

class SimAgentStream : public grpc::ClientBidiReactor<agent::Message, agent::Message> {
 public:
  // `challenge_tag` is the agent's own challenge text. The derived class calls Start once it is
  // fully built, since gRPC may call Answer from then on.
  SimAgentStream(std::string agent_id, std::string agent_priv, std::string challenge_tag)
      : agent_id_(std::move(agent_id)), agent_priv_(std::move(agent_priv)), challenge_tag_(std::move(challenge_tag)) {}

  void Start(agent::AgentService::Stub& stub) {
    stub.async()->BiDirectionalConnect(&ctx_, this);
    agent::Message hello;
    hello.set_type("hello");
    Send(std::move(hello));
    StartRead(&in_);
    StartCall();
  }

  void Send(agent::Message m) {
    agent::Message* next = nullptr;
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      m.set_agent_id(agent_id_);
      out_.push_back(std::move(m));
      if (writing_) return;
      writing_ = true;
      next = &out_.front();
    }
    StartWrite(next);
  }

  void Heartbeat() {
    if (!connected_.load()) return;
    agent::Message hb;
    hb.set_type("heartbeat");
    hb.set_content("Heartbeat:healthy:bench");
    Send(std::move(hb));
  }

  // Ends the stream and waits until gRPC is done with it.
  void Cancel() {
    ctx_.TryCancel();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
  }

  bool WaitConnected(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return connected_.load() || done_; }) && connected_.load();
  }

  bool Connected() const { return connected_.load(); }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    Handle(in_);
    in_.Clear();
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    agent::Message* next = nullptr;
    {
      std::lock_guard lk(mu_);
      out_.pop_front();
      if (!ok) out_.clear();
      if (out_.empty()) {
        writing_ = false;
      } else {
        next = &out_.front();
      }
    }
    if (next != nullptr) StartWrite(next);
  }

  void OnDone(const grpc::Status&) override {
    {
      std::lock_guard lk(mu_);
      done_ = true;
      connected_ = false;
    }
    cv_.notify_all();
  }

 protected:
  // Every message after the handshake; the reply (type and content) to send, if any. Runs on
  // gRPC's callback thread and must not block.
  virtual std::optional<agent::Message> Answer(const agent::Message& m) = 0;

 private:
  void Handle(const agent::Message& m) {
    std::optional<agent::Message> reply;
    if (m.type() == "proxy_challenge") {
      const std::string c = m.content().substr(0, m.content().find(':'));
      reply.emplace();
      reply->set_type("agent_challenge");
      reply->set_content(c + ":" + *crypto::SignMessage(c, agent_priv_) + ":" + challenge_tag_ + ":" +
                         *crypto::SignMessage(challenge_tag_, agent_priv_));
    } else if (m.type() == "proxy_challenge_response") {
      agent::Message hb;
      hb.set_type("heartbeat");
      hb.set_content("Heartbeat:healthy:bench");
      Send(std::move(hb));
      {
        std::lock_guard lk(mu_);
        connected_ = true;
      }
      cv_.notify_all();
      return;
    } else {
      reply = Answer(m);
    }
    if (!reply) return;
    reply->set_request_id(m.request_id());
    Send(std::move(*reply));
  }

  const std::string agent_id_;
  const std::string agent_priv_;
  const std::string challenge_tag_;
  grpc::ClientContext ctx_;
  agent::Message in_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<agent::Message> out_;
  bool writing_ = false;
  bool done_ = false;
  std::atomic<bool> connected_{false};
};

}  // namespace velka::bench
