#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/status.h>

#include "proxy/server/grpc/session.h"

namespace velka::grpcserver {

class QueuedStream;
class QueuedRefusal;

// Agent streams served on a completion queue by a fixed number of our own threads: every read,
// write, finish and end of a call is a tag on the queue, and the thread that takes a completion
// hands it to the call's StreamIo at once. No thread belongs to a stream. A call's end reaches
// its stream last, after every operation and the Finish its session issued have come back.
class QueuedStreams {
 public:
  using Call = grpc::ServerAsyncReaderWriter<agent::Message, agent::Message>;
  // Asks gRPC for the next call of the method, to be announced on the queue with `tag`.
  using RequestFunc = std::function<void(grpc::ServerContext*, Call*, grpc::ServerCompletionQueue*, void* tag)>;
  // Makes the StreamIo over the accepted call, on the given strand.
  using MakeIo = std::function<std::shared_ptr<StreamIo>(std::shared_ptr<exec::Strand>)>;
  // Acts on an accepted call: starts its session over make_io's stream and returns OK, or
  // returns the status that refuses the call (then make_io must not have been used).
  using OnCall = std::function<grpc::Status(grpc::ServerContext& ctx, const MakeIo& make_io)>;

  // A second method served on the queue only to be refused (empty: none).
  using TransportCall = grpc::ServerAsyncReaderWriter<agent::TransportMessage, agent::TransportMessage>;
  struct RefusedMethod {
    std::function<void(grpc::ServerContext*, TransportCall*, grpc::ServerCompletionQueue*, void* tag)> request;
    std::function<grpc::Status(grpc::ServerContext&)> status;
  };

  QueuedStreams(std::unique_ptr<grpc::ServerCompletionQueue> cq, RequestFunc request, OnCall on_call, int threads,
                RefusedMethod refused = {});
  ~QueuedStreams();
  QueuedStreams(const QueuedStreams&) = delete;
  QueuedStreams& operator=(const QueuedStreams&) = delete;

  // Asks for the first calls and starts the threads.
  void Start();
  // After the server's Shutdown: waits until every accepted call has ended (its session
  // finished it), then shuts the queue and joins the threads once they drained it. Only the
  // first call acts.
  void Stop();

 private:
  friend class QueuedStream;
  friend class QueuedRefusal;
  void RequestNext();
  void RequestNextRefused();
  void Ended();
  void Run();

  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  const RequestFunc request_;
  const OnCall on_call_;
  const RefusedMethod refused_;
  const int thread_count_;
  std::vector<std::thread> threads_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool stopped_ = false;
  long live_ = 0;  // requests in wait and calls whose end was not yet handed over
};

}  // namespace velka::grpcserver
