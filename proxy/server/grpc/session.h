#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <string>

#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include "proto/agent.pb.h"
#include "shared/channel/grpc_channel.h"

namespace velka::exec {
class Executor;
class Strand;
}  // namespace velka::exec
namespace velka::manager {
class AgentLookup;
class AgentStatusReporter;
}

namespace velka::grpcserver {

class ChannelRegistrations;

// One agent stream over the gRPC callback API. Each received message is handed to the
// stream's strand and the next read starts at once; writes are queued and issued one at a time
// as the previous one completes. No call blocks inside a gRPC callback and no thread belongs to
// the stream.
class StreamIo final : public channel::MessageStream, public std::enable_shared_from_this<StreamIo> {
 public:
  using Reactor = grpc::ServerBidiReactor<agent::Message, agent::Message>;
  // What the stream hands to its strand: each message, then once the end of the agent's side.
  struct Handlers {
    std::function<void(agent::Message&&)> on_message;
    std::function<void(const Error&)> on_end;
    // Offered every message first, on the thread that completed its read: takes a reply to a
    // waiting request (true) so that the request wakes without a hop through the strand, and
    // leaves anything else untouched (false) for on_message. Must not block, and must not own
    // what owns the stream: unlike the others it is kept for the stream's whole life.
    std::function<bool(agent::Message&)> on_reply;
  };

  // The reactor to hand to gRPC; it lives until gRPC reports the call done and then deletes
  // itself. Nothing is read before Start.
  static std::pair<std::shared_ptr<StreamIo>, Reactor*> Create(std::shared_ptr<exec::Strand> strand);

  // Issues the first read; the handlers run on the strand.
  void Start(Handlers handlers);
  // Queues one message; `done` (may be empty) learns whether it went out. Never blocks.
  void WriteAsync(agent::Message msg, std::function<void(bool)> done = nullptr);
  // Queues one message and waits until it went out. For callers on threads of their own (a
  // request waiting for its reply), never on the strand.
  Status Write(const agent::Message& msg) override;
  // Queues one message without waiting; `written` gets Write's outcome from the thread that
  // completes the write (or at once when the stream has finished).
  void Queue(agent::Message msg, std::function<void(Status)> written) override;
  // Ends the call with this status once the write in flight (if any) completed; queued writes
  // that have not started are dropped. Only the first call acts.
  void Finish(const grpc::Status& status);

 private:
  class ReactorImpl;
  friend class ReactorImpl;

  explicit StreamIo(std::shared_ptr<exec::Strand> strand);
  void StartNextRead();
  void OnReadDone(bool ok);
  void OnWriteDone(bool ok);
  void OnCancel();
  void OnDone();
  void End(const Error& reason);
  // Why a write that did not go out failed, once the stream stopped taking writes.
  Error WriteFailure();

  const std::shared_ptr<exec::Strand> strand_;
  Handlers handlers_;
  // Set by Start before the first read, never changed afterwards.
  std::function<bool(agent::Message&)> on_reply_;

  // Guards the reactor's operations against the end of the call; recursive because gRPC may
  // run a completion inline inside a Start call.
  std::recursive_mutex ops_mu_;
  Reactor* reactor_ = nullptr;
  agent::Message read_buf_;
  struct Outgoing {
    agent::Message msg;
    std::function<void(bool)> done;
  };
  std::deque<Outgoing> writes_;
  bool writing_ = false;
  std::optional<grpc::Status> finish_;  // asked for; issued once no write is in flight
  bool finished_ = false;               // Finish issued to gRPC
  bool ended_ = false;                  // on_end handed to the strand
  bool done_ = false;                   // gRPC is done with the call
};

// A reactor that ends its call at once with the given status.
template <typename Req, typename Resp>
class RefusingReactor final : public grpc::ServerBidiReactor<Req, Resp> {
 public:
  explicit RefusingReactor(const grpc::Status& status) { this->Finish(status); }
  // Nothing but freeing it: gRPC need not hand its end to an executor thread.
  bool InternalInlineable() override { return true; }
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

// Starts the session of one stream: handshake, channel registration, heartbeats and clean-up;
// ends the call with the session's error (status code 2), or with code 16 for a certificate
// of another agent and code 4 when the first message does not come in time. Returns at once.
// The session reads the agent's record from `agents` and reports the stream's registration,
// heartbeats and end to `reporter`; both outlive it.
void StartSession(manager::AgentLookup& agents, manager::AgentStatusReporter& reporter,
                  std::shared_ptr<ChannelRegistrations> registrations, std::shared_ptr<StreamIo> io,
                  std::shared_ptr<exec::Strand> work_strand, SessionSettings settings);

}  // namespace velka::grpcserver
