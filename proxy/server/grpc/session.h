#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <string>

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

// One agent stream over a call driven from a completion queue. Each received message is handed
// to the stream's strand and the next read starts at once; writes are queued and issued one at a
// time as the previous one completes. Nothing blocks where a completion is handled and no thread
// belongs to the stream.
class StreamIo final : public channel::MessageStream, public std::enable_shared_from_this<StreamIo> {
 public:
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

  // The call beneath a stream: one read and one write at a time, Finish once no write is in
  // flight. Whatever drives it reports each completion back through the stream, and the call's
  // end last, once every operation and the Finish have come back.
  class Ops {
   public:
    virtual ~Ops() = default;
    virtual void StartRead(agent::Message* msg) = 0;
    virtual void StartWrite(const agent::Message* msg) = 0;
    virtual void Finish(const grpc::Status& status) = 0;
  };
  // A stream over the call `ops` (see queued_streams.h), which outlives it. Nothing is read
  // before Start.
  static std::shared_ptr<StreamIo> Create(std::shared_ptr<exec::Strand> strand, Ops* ops);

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
  friend class QueuedStream;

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

  // Guards the call's operations against the end of the call; recursive because a completion
  // may be handled inline inside a Start call.
  std::recursive_mutex ops_mu_;
  Ops* ops_ = nullptr;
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

// What a session knows of its stream before the first message.
struct SessionSettings {
  // The stream's verified client certificate (PEM); the agent it names must be the agent of
  // the certificate.
  std::string client_certificate;
  // The time the agent has to send its first message.
  Duration first_message_timeout = std::chrono::seconds(30);
  // Where the channel decodes large replies (see GRPCChannelOptions::offload).
  std::function<void(std::function<void()>)> offload;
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
