#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include "proto/agent.pb.h"
#include "proxy/agent/channel/grpc_channel.h"

namespace velka::manager {
class ManagerInterface;
}

namespace velka::grpcserver {

class ChannelRegistrations;

// One agent stream over the gRPC callback API, seen as blocking reads and writes by the session
// and the channel. Reads are issued one at a time, and the next one only after the previous
// message was taken, so a slow reader holds the agent back instead of queueing without bound.
// No call blocks inside a gRPC callback.
class StreamIo final : public channel::MessageStream, public std::enable_shared_from_this<StreamIo> {
 public:
  using Reactor = grpc::ServerBidiReactor<agent::Message, agent::Message>;

  // The reactor to hand to gRPC; it lives until gRPC reports the call done and then deletes
  // itself. The first read is already issued.
  static std::pair<std::shared_ptr<StreamIo>, Reactor*> Create();

  Status Read(agent::Message& out, std::stop_token stop) override;
  // Read that gives up at `deadline` with ErrReadDeadline().
  Status ReadUntil(agent::Message& out, std::stop_token stop, std::chrono::steady_clock::time_point deadline);
  static const Error& ErrReadDeadline();
  Status Write(const agent::Message& msg) override;
  // Ends the call with this status; only the first call acts. No read or write starts later.
  void Finish(const grpc::Status& status);

 private:
  class ReactorImpl;
  friend class ReactorImpl;

  Status ReadWithin(agent::Message& out, std::stop_token stop,
                    std::optional<std::chrono::steady_clock::time_point> deadline);
  void StartNextRead();
  void OnReadDone(bool ok);
  void OnWriteDone(bool ok);
  void OnCancel();

  std::mutex mu_;
  std::condition_variable_any cv_;
  agent::Message read_buf_;
  std::optional<agent::Message> inbox_;
  bool read_closed_ = false;
  bool cancelled_ = false;
  agent::Message write_buf_;
  bool write_pending_ = false;
  bool write_ok_ = false;

  // Guards starting operations against the end of the call.
  std::mutex ops_mu_;
  bool finished_ = false;
  Reactor* reactor_ = nullptr;
};

// A reactor that ends its call at once with the given status.
template <typename Req, typename Resp>
class RefusingReactor final : public grpc::ServerBidiReactor<Req, Resp> {
 public:
  explicit RefusingReactor(const grpc::Status& status) { this->Finish(status); }
  void OnDone() override { delete this; }
};

// What a session knows of its stream before the first message.
struct SessionSettings {
  // The stream's verified client certificate (PEM); the agent it names must be the agent of
  // the certificate.
  std::string client_certificate;
  // The time the agent has to send its first message.
  Duration first_message_timeout = std::chrono::seconds(30);
};

// Runs the session of one stream: handshake, channel registration, heartbeats and clean-up;
// ends the call with the session's error (status code 2), or with code 16 for a certificate
// of another agent and code 4 when the first message does not come in time.
void RunSession(manager::ManagerInterface& manager, ChannelRegistrations& registrations, std::shared_ptr<StreamIo> io,
                const SessionSettings& settings, std::stop_token stop);

}  // namespace velka::grpcserver
