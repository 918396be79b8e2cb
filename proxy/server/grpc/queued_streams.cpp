#include "proxy/server/grpc/queued_streams.h"

#include <utility>

namespace velka::grpcserver {

namespace {

// What the queue hands back: each tag knows what completed.
struct Tag {
  virtual ~Tag() = default;
  virtual void Proceed(bool ok) = 0;
};

}  // namespace

// One call of the queue. Each operation in flight keeps the call alive through its tag, and
// so does the end-of-call notice. The stream learns of the call's end only once every operation
// it issued and its Finish have come back: a cancelled call is over only when its session has
// finished it, so a server that stops finds every session's own end done.
class QueuedStream final : public StreamIo::Ops, public std::enable_shared_from_this<QueuedStream> {
 public:
  explicit QueuedStream(QueuedStreams& owner) : owner_(owner), rw_(&ctx_) {}

  void Request() {
    auto self = shared_from_this();
    // The call keeps itself until its stream has learnt of its end: the session may finish
    // the call after gRPC has given up on it.
    {
      std::lock_guard lk(mu_);
      self_ = self;
      done_.keep = self;
      request_.keep = self;
    }
    ctx_.AsyncNotifyWhenDone(&done_);
    owner_.request_(&ctx_, &rw_, owner_.cq_.get(), &request_);
  }

  void StartRead(agent::Message* msg) override {
    Issue(read_);
    rw_.Read(msg, &read_);
  }
  void StartWrite(const agent::Message* msg) override {
    Issue(write_);
    rw_.Write(*msg, &write_);
  }
  void Finish(const grpc::Status& status) override {
    Issue(finish_);
    rw_.Finish(status, &finish_);
  }

 private:
  enum class Kind { kRequest, kRead, kWrite, kFinish, kDone };
  struct OpTag final : Tag {
    OpTag(QueuedStream* s, Kind k) : stream(s), kind(k) {}
    void Proceed(bool ok) override {
      // The call lives at least until this completion has been handled. The tag was armed
      // under the call's lock, maybe on another thread: taken under it too.
      std::shared_ptr<QueuedStream> hold;
      {
        std::lock_guard lk(stream->mu_);
        hold = std::move(keep);
      }
      stream->Completed(kind, ok);
    }
    QueuedStream* stream;
    Kind kind;
    std::shared_ptr<QueuedStream> keep;
  };

  void Issue(OpTag& tag) {
    std::lock_guard lk(mu_);
    ++pending_;
    tag.keep = shared_from_this();
  }

  void Completed(Kind kind, bool ok) {
    switch (kind) {
      case Kind::kRequest:
        OnRequested(ok);
        return;
      case Kind::kRead:
        io_->OnReadDone(ok);
        break;
      case Kind::kWrite:
        io_->OnWriteDone(ok);
        break;
      case Kind::kFinish: {
        std::lock_guard lk(mu_);
        finish_back_ = true;
        break;
      }
      case Kind::kDone: {
        {
          std::lock_guard lk(mu_);
          done_seen_ = true;
          cancelled_ = ctx_.IsCancelled();
        }
        // A cancelled call is told at once, while its operations still come back: the session
        // starts ending, which finishes the call.
        if (cancelled_ && io_) io_->OnCancel();
        break;
      }
    }
    bool deliver = false;
    {
      std::lock_guard lk(mu_);
      if (kind != Kind::kDone) --pending_;
      if (done_seen_ && finish_back_ && pending_ == 0 && !delivered_) {
        delivered_ = true;
        deliver = true;
      }
    }
    if (!deliver) return;
    if (io_) io_->OnDone();
    // The completion being handled still holds the call.
    self_.reset();
    owner_.Ended();
  }

  void OnRequested(bool ok) {
    if (!ok) {
      // The server is shutting down; a call that never started gets no end-of-call notice.
      done_.keep.reset();
      self_.reset();
      owner_.Ended();
      return;
    }
    owner_.RequestNext();
    const grpc::Status st = owner_.on_call_(ctx_, [this](std::shared_ptr<exec::Strand> strand) {
      io_ = StreamIo::Create(std::move(strand), this);
      return io_;
    });
    if (!st.ok()) Finish(st);
  }

  QueuedStreams& owner_;
  grpc::ServerContext ctx_;
  QueuedStreams::Call rw_;
  // Set once, before the stream's first operation.
  std::shared_ptr<StreamIo> io_;
  std::shared_ptr<QueuedStream> self_;
  OpTag request_{this, Kind::kRequest};
  OpTag read_{this, Kind::kRead};
  OpTag write_{this, Kind::kWrite};
  OpTag finish_{this, Kind::kFinish};
  OpTag done_{this, Kind::kDone};

  std::mutex mu_;
  int pending_ = 0;
  bool done_seen_ = false;
  bool finish_back_ = false;
  bool cancelled_ = false;
  bool delivered_ = false;
};

// A call of the refused method: ended with its status as soon as it arrives.
class QueuedRefusal final : public std::enable_shared_from_this<QueuedRefusal> {
 public:
  explicit QueuedRefusal(QueuedStreams& owner) : owner_(owner), rw_(&ctx_) {}

  void Request() {
    auto self = shared_from_this();
    done_.keep = self;
    ctx_.AsyncNotifyWhenDone(&done_);
    request_.keep = self;
    owner_.refused_.request(&ctx_, &rw_, owner_.cq_.get(), &request_);
  }

 private:
  enum class Kind { kRequest, kFinish, kDone };
  struct Step final : Tag {
    Step(QueuedRefusal* c, Kind k) : call(c), kind(k) {}
    void Proceed(bool ok) override {
      std::shared_ptr<QueuedRefusal> hold = std::move(keep);
      call->Completed(kind, ok);
    }
    QueuedRefusal* call;
    Kind kind;
    std::shared_ptr<QueuedRefusal> keep;
  };

  void Completed(Kind kind, bool ok) {
    if (kind == Kind::kRequest) {
      if (!ok) {
        done_.keep.reset();
        owner_.Ended();
        return;
      }
      owner_.RequestNextRefused();
      finish_.keep = shared_from_this();
      rw_.Finish(owner_.refused_.status(ctx_), &finish_);
      return;
    }
    bool ended = false;
    {
      std::lock_guard lk(mu_);
      (kind == Kind::kFinish ? finish_done_ : done_seen_) = true;
      ended = finish_done_ && done_seen_;
    }
    if (ended) owner_.Ended();
  }

  QueuedStreams& owner_;
  grpc::ServerContext ctx_;
  QueuedStreams::TransportCall rw_;
  Step request_{this, Kind::kRequest};
  Step finish_{this, Kind::kFinish};
  Step done_{this, Kind::kDone};
  std::mutex mu_;
  bool finish_done_ = false;
  bool done_seen_ = false;
};

QueuedStreams::QueuedStreams(std::unique_ptr<grpc::ServerCompletionQueue> cq, RequestFunc request, OnCall on_call,
                             int threads, RefusedMethod refused)
    : cq_(std::move(cq)),
      request_(std::move(request)),
      on_call_(std::move(on_call)),
      refused_(std::move(refused)),
      thread_count_(threads) {}

QueuedStreams::~QueuedStreams() { Stop(); }

void QueuedStreams::Start() {
  RequestNext();
  RequestNextRefused();
  for (int i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { Run(); });
}

void QueuedStreams::RequestNext() {
  {
    // A request in wait counts as a call: it comes back (failed, once the server shuts down)
    // and must find the queue still open.
    std::lock_guard lk(mu_);
    if (stopping_) return;
    ++live_;
  }
  std::make_shared<QueuedStream>(*this)->Request();
}

void QueuedStreams::RequestNextRefused() {
  if (!refused_.request) return;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    ++live_;
  }
  std::make_shared<QueuedRefusal>(*this)->Request();
}

void QueuedStreams::Ended() {
  {
    std::lock_guard lk(mu_);
    --live_;
  }
  cv_.notify_all();
}

void QueuedStreams::Run() {
  void* tag = nullptr;
  bool ok = false;
  while (cq_->Next(&tag, &ok)) static_cast<Tag*>(tag)->Proceed(ok);
}

void QueuedStreams::Stop() {
  {
    std::unique_lock lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    // Nothing may be issued on a queue that was shut down: every call's stream has learnt of
    // its end (and so issues nothing more) before the queue goes.
    if (!threads_.empty()) cv_.wait(lk, [&] { return live_ == 0; });
  }
  cq_->Shutdown();
  if (threads_.empty()) {
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) static_cast<Tag*>(tag)->Proceed(ok);
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace velka::grpcserver
