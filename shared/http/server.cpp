// The connection engine: HTTP/1.1 read and written by us on asio, with http-parser for the
// request syntax. A few I/O threads carry every connection, each thread with an event loop of
// its own and each connection bound to one loop for its life, so that reading, parsing and
// writing one connection never wakes another thread. A request is handed to the engine on a
// request thread, because handlers may block for long (agent calls, event streams) and must
// never hold up the I/O threads; only a request whose route vouches that it answers without
// blocking is served on the I/O thread that read it. A whole answer is written by the thread that
// completes it when the connection has nothing else to write, so that an answer that comes from
// another thread (a request thread, or the reply that completes a deferred answer) reaches its
// client without waking the connection's loop first.
#include "shared/http/server.h"

#include <limits.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio.hpp>
#include <http_parser.h>

#include "shared/http/context.h"
#include "shared/http/router.h"
#include "shared/http/worker_pool.h"
#include "shared/logger/logger.h"

namespace velka::http {

const Error& ErrServerClosed() {
  static const Error err("http: Server closed");
  return err;
}

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 32 * 1024;
// Unparsed bytes kept while a request is being answered (the start of a pipelined one);
// reading pauses beyond this.
constexpr size_t kMaxReadAhead = 64 * 1024;
// After an answer that ends the connection, what the client still sends is read and dropped
// for this long: closing with unread bytes would reset the connection, and a reset may destroy
// the answer before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
// The pause before accepting again after the process ran short of descriptors or memory.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// Warnings about accepting are repeated at most this often.
constexpr auto kAcceptWarningInterval = std::chrono::seconds(60);
constexpr size_t kConnectionCapCeiling = 10000;

enum class State { kNew, kServing, kShuttingDown, kClosed };

class Connection;
class Sink;

// One request between its hand-over to a request thread and the end of its answer's write.
struct InFlight {
  Context::CancelFunc cancel;
  bool stream = false;
  std::shared_ptr<Sink> sink;
};

bool EqualsLower(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != lower[i]) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Fields that the engine writes itself.
bool IsEngineHeader(std::string_view name) {
  return EqualsLower(name, "content-length") || EqualsLower(name, "transfer-encoding") || EqualsLower(name, "date");
}

// A handler that answers "Connection: close" ends the connection after its answer.
bool AsksToClose(const Header& header) {
  auto v = header.Lookup("Connection");
  return v && EqualsLower(TrimBlanks(*v), "close");
}

// A line break inside a field would start a field (or a body) of the client's choosing.
void AppendFieldText(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void AppendDate(std::string& out) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The text changes once a second: each thread formats it once for the answers of that second.
  thread_local std::time_t formatted_at = -1;
  thread_local char buf[40];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = static_cast<size_t>(std::max(n, 0));
    formatted_at = now;
  }
  out.append(buf, len);
}

// How the body of an answer is delimited.
enum class Framing { kNone, kLength, kChunked, kUntilClose };

// The status line and header of an answer.
std::string ResponseHead(int status, const Header& header, Framing framing, size_t length, bool close,
                         bool http10) {
  std::string h;
  h.reserve(256);
  h += "HTTP/1.1 ";
  h += std::to_string(status);
  h += ' ';
  std::string_view text = StatusText(status);
  h += text.empty() ? std::string_view("status code") : text;
  h += "\r\n";
  bool has_connection = false;
  for (const auto& [k, v] : header.Fields()) {
    if (IsEngineHeader(k)) continue;
    if (EqualsLower(k, "connection")) {
      // The handler's own value stands unless the connection ends.
      if (close) continue;
      has_connection = true;
    }
    AppendFieldText(h, k);
    h += ": ";
    AppendFieldText(h, v);
    h += "\r\n";
  }
  h += "Date: ";
  AppendDate(h);
  h += "\r\n";
  if (framing == Framing::kLength) {
    h += "Content-Length: ";
    h += std::to_string(length);
    h += "\r\n";
  } else if (framing == Framing::kChunked) {
    h += "Transfer-Encoding: chunked\r\n";
  }
  if (close) {
    h += "Connection: close\r\n";
  } else if (http10 && !has_connection) {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
  return h;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Splits a request target into its decoded path and raw query.
std::optional<std::pair<std::string, std::string>> SplitTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t scheme_end = target.find("//") + 2;
    size_t path_start = target.find('/', scheme_end);
    target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  std::string_view raw_query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  auto path = PathUnescape(raw_path);
  if (!path) return std::nullopt;
  return std::make_pair(std::move(*path), std::string(raw_query));
}

// Half the soft open-file limit, so that the rest of the process keeps descriptors to work with.
size_t DefaultMaxConnections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kConnectionCapCeiling;
  return std::clamp<size_t>(static_cast<size_t>(rl.rlim_cur / 2), 1, kConnectionCapCeiling);
}

// The client went away between its connect and our accept.
bool IsPeerAbort(const asio::error_code& ec) {
  if (ec.category() != asio::system_category()) return false;
  int v = ec.value();
  return v == ECONNABORTED || v == EPROTO || v == EPERM || v == EAGAIN || v == EINTR;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Our own head limit applies; the parser's compiled-in one (80 KiB) must not cut in first.
void LiftParserHeaderLimit() {
  static std::once_flag once;
  std::call_once(once, [] { http_parser_set_max_header_size(UINT32_MAX); });
}

}  // namespace

struct Server::Impl {
  Impl(std::string address, const Engine* engine, ServerOptions options)
      : address(std::move(address)),
        engine(engine),
        options(std::move(options)),
        pool(this->options.min_workers, this->options.max_workers) {
    LiftParserHeaderLimit();
    // Reading and writing never block, so a few threads carry every connection.
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
    for (unsigned i = 0; i < n; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  }

  Status Open();
  void DoAccept();
  void OnAccept(const asio::error_code& ec, std::shared_ptr<tcp::socket> socket);
  void ConnectionClosed(Connection* conn);
  std::vector<std::shared_ptr<Connection>> Connections();
  // The answer of `seq` is written (or can no longer be).
  void Complete(uint64_t seq);
  bool ShuttingDown();
  // Stops the I/O threads; nothing is read or written afterwards.
  void StopIO();
  // Stops everything, joins every thread and closes every connection.
  void Teardown();

  const std::string address;
  const Engine* const engine;
  const ServerOptions options;
  size_t max_connections = 1;
  WorkerPool pool;
  const std::shared_ptr<ResumeGate> resume_gate = std::make_shared<ResumeGate>();
  std::atomic<int> port{0};

  // The I/O side; changed under io_mu. One loop per I/O thread; the first one also accepts.
  std::mutex io_mu;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  bool io_running = false;
  // The loop that the next accepted connection is bound to (accept strand only).
  size_t next_io = 0;

  // The listener, on a strand of its own.
  std::optional<asio::strand<asio::io_context::executor_type>> accept_strand;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_timer;
  bool accepting = false;                    // accept strand only
  std::optional<Clock::time_point> warned;   // accept strand only: the last warning

  // Requests.
  std::mutex mu;
  std::condition_variable cv;
  State state = State::kNew;
  // Whether state is kServing: read by every answer without taking mu.
  std::atomic<bool> serving{false};
  uint64_t next_seq = 1;
  std::map<uint64_t, InFlight> inflight;

  // Open connections.
  std::mutex conns_mu;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns;
  bool accept_paused = false;
};

namespace {

// A piece of output: up to three buffers written by one gather write.
struct Out {
  std::string head;
  std::string body;
  std::string tail;
  std::function<void(bool ok)> done;
  // Written after head and body when set.
  PiecedBody pieces;
  // Bytes of head, body and pieces already written (by the thread that completed the answer).
  size_t written = 0;
};

// Gather-writes `lead` and then `pieces`, from byte `done` of them on, as far as the socket takes
// them without waiting: up to IOV_MAX buffers per call (asio's own write takes 16 buffers per
// call, which would make a call of every few pieces). The bytes written in all by then, and 0
// when everything is written or the errno of the call that stopped (EAGAIN when the socket is
// full).
std::pair<size_t, int> GatherWrite(int fd, std::array<std::string_view, 2> lead,
                                   const std::vector<std::string_view>& pieces, size_t done) {
  std::array<iovec, IOV_MAX> iov;
  while (true) {
    size_t skip = done;
    size_t n = 0;
    const auto add = [&](std::string_view s) {
      if (n == iov.size()) return;
      if (skip >= s.size()) {
        skip -= s.size();
        return;
      }
      s.remove_prefix(skip);
      skip = 0;
      if (s.empty()) return;
      iov[n++] = iovec{const_cast<char*>(s.data()), s.size()};
    };
    for (std::string_view s : lead) add(s);
    for (size_t i = 0; i < pieces.size() && n < iov.size(); ++i) add(pieces[i]);
    if (n == 0) return {done, 0};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = n;
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    return {done, errno == EWOULDBLOCK ? EAGAIN : errno};
  }
}

// One client connection: reads requests one at a time, hands each to a request thread and
// writes its answer. Everything but WriteNow and the Sink's posts runs on the connection's I/O
// thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl* impl, tcp::socket socket)
      : impl_(impl), socket_(std::move(socket)), ex_(socket_.get_executor()), timer_(ex_) {
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
  }

  const asio::any_io_executor& Executor() const { return ex_; }

  void Start() {
    if (closed_) return;
    asio::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
    socket_.set_option(tcp::no_delay(true), ec);
    // Pieced answers are written by our own calls, which must never block the loop.
    socket_.non_blocking(true, ec);
    if (impl_->ShuttingDown()) {
      Close();
      return;
    }
    phase_ = Phase::kHead;
    ArmTimer(impl_->options.header_timeout, TimerKind::kHeader);
    Read();
  }

  // At shutdown: a connection that is not answering a request ends now.
  void CloseIfIdle() {
    if (phase_ != Phase::kHandling && phase_ != Phase::kAnswering) Close();
  }

  // Ends the connection at once: the socket is closed, a request being handled is cancelled and
  // its answer can no longer be written. On its I/O thread, or once the I/O threads have stopped.
  void Close() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::kClosed;
    // A write from another thread is over once this is through, and none starts after it: the
    // descriptor may be reused the moment it is closed.
    ForbidWriteNow();
    asio::error_code ec;
    socket_.close(ec);
    timer_.cancel();
    auto self = shared_from_this();
    auto sink = std::move(sink_);
    auto cancel = std::move(cancel_);
    sink_.reset();
    cancel_ = nullptr;
    // What waits to be written never will be. A write under way keeps its buffers until it
    // ends with an error.
    std::vector<std::function<void(bool)>> unwritten;
    for (auto& o : out_) {
      if (o.done) unwritten.push_back(std::exchange(o.done, nullptr));
    }
    out_.erase(writing_ ? out_.begin() + 1 : out_.begin(), out_.end());
    if (sink) MarkSinkClosed(*sink);
    if (cancel) cancel();
    for (auto& done : unwritten) done(false);
    impl_->ConnectionClosed(this);
  }

  // --- from request threads, posted to the connection's I/O thread
  void WriteResponse(uint64_t seq, std::string head, std::string body, bool close) {
    auto self = shared_from_this();
    Queue(Out{std::move(head), std::move(body), {}, [self, seq, close](bool) { self->ResponseDone(seq, close); }});
  }
  void WriteResponse(uint64_t seq, std::string head, PiecedBody body, bool close) {
    auto self = shared_from_this();
    Queue(Out{std::move(head), {}, {}, [self, seq, close](bool) { self->ResponseDone(seq, close); }, std::move(body)});
  }
  void WriteChunk(std::string head, std::string data, std::string tail, std::function<void(bool)> flushed) {
    Queue(Out{std::move(head), std::move(data), std::move(tail), std::move(flushed)});
  }
  void EndStream(uint64_t seq, std::string tail, bool close) {
    auto self = shared_from_this();
    Queue(Out{std::move(tail), {}, {}, [self, seq, close](bool) { self->ResponseDone(seq, close); }});
  }

  // --- from whichever thread completes a request's whole answer
  // Writes the answer from the calling thread while the connection waits for just that answer
  // and has written nothing since the request was handed over; what the socket does not take at
  // once, and what follows the answer, go to the loop. False, with nothing taken, when the answer
  // must go through the loop.
  bool WriteNow(uint64_t seq, std::string& head, std::string& body, PiecedBody& pieces, bool close) {
    std::pair<size_t, int> result;
    {
      std::lock_guard lk(write_now_mu_);
      if (!write_now_) return false;
      write_now_ = false;
      result = GatherWrite(socket_.native_handle(), {head, body}, pieces.pieces, 0);
    }
    auto [written, error] = result;
    if (error == 0) {
      // All of it went: the texts are let go here, and the loop only ends the request.
      asio::post(ex_, [self = shared_from_this(), seq, close] { self->ResponseDone(seq, close); });
      return true;
    }
    asio::post(ex_, [self = shared_from_this(), seq, close, written, error, head = std::move(head),
                     body = std::move(body), pieces = std::move(pieces)]() mutable {
      if (error != EAGAIN) {
        // As a write of the loop's own that fails.
        self->Close();
        self->ResponseDone(seq, close);
        return;
      }
      Out rest{std::move(head), std::move(body), {}, [self, seq, close](bool) { self->ResponseDone(seq, close); },
               std::move(pieces)};
      rest.written = written;
      self->Queue(std::move(rest));
    });
    return true;
  }

 private:
  enum class Phase { kHead, kBody, kHandling, kAnswering, kLinger, kClosed };
  enum class TimerKind { kNone, kHeader, kIdle, kBody, kLinger };
  enum class Event { kNone, kHeaders, kMessage };

  static void MarkSinkClosed(Sink& sink);

  void AllowWriteNow() {
    std::lock_guard lk(write_now_mu_);
    write_now_ = out_.empty() && !writing_;
  }
  void ForbidWriteNow() {
    std::lock_guard lk(write_now_mu_);
    write_now_ = false;
  }

  // --- reading
  void Read() {
    if (reading_ || closed_) return;
    bool answering = phase_ == Phase::kHandling || phase_ == Phase::kAnswering;
    if (answering && buf_.size() - pos_ >= kMaxReadAhead) return;
    if (!rbuf_) rbuf_ = std::make_unique<char[]>(kReadSize);
    reading_ = true;
    socket_.async_read_some(asio::buffer(rbuf_.get(), kReadSize),
                            [self = shared_from_this()](const asio::error_code& ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(const asio::error_code& ec, size_t n) {
    reading_ = false;
    if (closed_) return;
    if (ec) {
      // The client has gone (or closed its side): a request it was waiting for is cancelled.
      peer_gone_ = true;
      if (phase_ == Phase::kAnswering && writing_) return;
      Close();
      return;
    }
    if (phase_ == Phase::kLinger) {
      Read();
      return;
    }
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > kReadSize && pos_ * 2 > buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    buf_.append(rbuf_.get(), n);
    last_read_ = Clock::now();
    if (phase_ == Phase::kHead && timer_kind_ == TimerKind::kIdle) {
      ArmTimer(impl_->options.header_timeout, TimerKind::kHeader);
    }
    if (phase_ == Phase::kHead || phase_ == Phase::kBody) Parse();
    Read();
  }

  // Feeds the unparsed bytes to the parser, one event at a time.
  void Parse() {
    const auto& o = impl_->options;
    while (!closed_ && (phase_ == Phase::kHead || phase_ == Phase::kBody) && pos_ < buf_.size()) {
      size_t n = http_parser_execute(&parser_, &Settings(), buf_.data() + pos_, buf_.size() - pos_);
      pos_ += n;
      if (phase_ == Phase::kHead) {
        head_bytes_ += n;
      } else {
        body_wire_bytes_ += n;
      }
      auto err = HTTP_PARSER_ERRNO(&parser_);
      if (err == HPE_PAUSED) {
        http_parser_pause(&parser_, 0);
        Event event = std::exchange(event_, Event::kNone);
        if (event == Event::kHeaders) {
          // The parser stops before the head's last line feed.
          head_bytes_ += 1;
          body_wire_bytes_ = 0;
          if (head_bytes_ > o.max_header_bytes) {
            Answer(431);
            return;
          }
          HeadDone();
          continue;
        }
        if (event == Event::kMessage) {
          Dispatch();
          return;
        }
        continue;
      }
      if (err != HPE_OK) {
        if (body_too_large_) {
          Answer(413);
        } else if (phase_ == Phase::kHead && head_bytes_ > o.max_header_bytes) {
          Answer(431);
        } else {
          Answer(400);
        }
        return;
      }
      if (phase_ == Phase::kHead && head_bytes_ > o.max_header_bytes) {
        Answer(431);
        return;
      }
      // Chunk sizes, extensions and trailers are not body, but they are not free either.
      if (phase_ == Phase::kBody && body_wire_bytes_ > request_.body.size() + o.max_header_bytes) {
        Answer(413);
        return;
      }
    }
  }

  // The header is complete: decide whether the body is read.
  void HeadDone() {
    const auto& o = impl_->options;
    FlushField();
    http10_ = parser_.http_major < 1 || (parser_.http_major == 1 && parser_.http_minor == 0);
    keep_alive_ = http_should_keep_alive(&parser_) != 0 && !parser_.upgrade;
    request_.method = http_method_str(static_cast<http_method>(parser_.method));
    request_.target = std::move(url_);
    url_.clear();
    request_.header = std::move(header_);
    header_ = Header();
    request_.remote_addr = remote_;
    head_request_ = request_.method == "HEAD";
    auto parts = SplitTarget(request_.target);
    if (!parts) {
      Answer(400);
      return;
    }
    request_.path = std::move(parts->first);
    request_.raw_query = std::move(parts->second);
    request_.query = ParseQuery(request_.raw_query);
    phase_ = Phase::kBody;

    const bool chunked = (parser_.flags & F_CHUNKED) != 0;
    const bool has_length = (parser_.flags & F_CONTENTLENGTH) != 0;
    const uint64_t length = parser_.content_length;
    if (!chunked && (!has_length || length == 0)) return;  // the message ends with its header

    if (o.may_read_body) {
      bool allowed = false;
      try {
        allowed = o.may_read_body(request_);
      } catch (...) {
      }
      if (!allowed) {
        // Answered without its body; what the client still sends is never read as a request.
        keep_alive_ = false;
        Dispatch();
        return;
      }
    }
    if (!chunked && length > o.max_body_bytes) {
      Answer(413);
      return;
    }
    if (!http10_) {
      auto expect = request_.header.Lookup("Expect");
      if (expect && EqualsLower(TrimBlanks(*expect), "100-continue")) {
        Queue(Out{"HTTP/1.1 100 Continue\r\n\r\n", {}, {}, {}});
      }
    }
    if (!chunked) request_.body.reserve(static_cast<size_t>(length));
    last_read_ = Clock::now();
    ArmTimer(o.idle_timeout, TimerKind::kBody);
  }

  void FlushField() {
    if (field_.empty() && value_.empty()) return;
    header_.Add(field_, value_);
    field_.clear();
    value_.clear();
    in_value_ = false;
  }

  // Hands the request to a request thread.
  void Dispatch();

  // The engine's own answer to a request it does not hand over; the connection ends after it.
  void Answer(int status) {
    phase_ = Phase::kAnswering;
    keep_alive_ = false;
    DisarmTimer();
    std::string text = std::to_string(status) + " " + std::string(StatusText(status));
    Header header;
    header.Set("Content-Type", "text/plain; charset=utf-8");
    std::string head = ResponseHead(status, header, Framing::kLength, text.size(), true, http10_);
    auto self = shared_from_this();
    Queue(Out{std::move(head), std::move(text), {}, [self](bool) { self->Linger(); }});
  }

  void ResponseDone(uint64_t seq, bool close) {
    impl_->Complete(seq);
    sink_.reset();
    cancel_ = nullptr;
    if (closed_) return;
    if (close || !keep_alive_ || impl_->ShuttingDown()) {
      Linger();
      return;
    }
    NextRequest();
  }

  void NextRequest() {
    phase_ = Phase::kHead;
    head_bytes_ = 0;
    body_wire_bytes_ = 0;
    body_too_large_ = false;
    head_request_ = false;
    request_ = Request();
    header_ = Header();
    url_.clear();
    field_.clear();
    value_.clear();
    in_value_ = false;
    if (pos_ < buf_.size()) {
      ArmTimer(impl_->options.header_timeout, TimerKind::kHeader);
      Parse();
    } else {
      ArmTimer(impl_->options.idle_timeout, TimerKind::kIdle);
    }
    Read();
  }

  // Ends the connection after its last answer: our side is shut, and what the client still
  // sends is dropped until it closes too or the linger time passes.
  void Linger() {
    if (closed_) return;
    if (peer_gone_) {
      Close();
      return;
    }
    phase_ = Phase::kLinger;
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      Close();
      return;
    }
    buf_.clear();
    pos_ = 0;
    ArmTimer(kLingerTime, TimerKind::kLinger);
    Read();
  }

  // --- time limits
  // One timer, waiting for the nearest deadline only: a deadline that moves later (as it does
  // with every request of a kept-alive connection) costs nothing until the timer fires.
  void ArmTimer(Clock::duration d, TimerKind kind) {
    timer_kind_ = kind;
    deadline_ = Clock::now() + d;
    if (timer_pending_ && timer_expiry_ <= deadline_) return;
    StartTimer(deadline_);
  }

  void DisarmTimer() { timer_kind_ = TimerKind::kNone; }

  void StartTimer(Clock::time_point at) {
    timer_pending_ = true;
    timer_expiry_ = at;
    ++timer_gen_;
    // A wait still pending ends as cancelled, and its handler finds itself out of date.
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen = timer_gen_](const asio::error_code&) { self->OnTimer(gen); });
  }

  void OnTimer(uint64_t gen) {
    if (gen != timer_gen_) return;
    timer_pending_ = false;
    if (closed_ || timer_kind_ == TimerKind::kNone) return;
    auto due = deadline_;
    // A body that still makes progress goes on.
    if (timer_kind_ == TimerKind::kBody) due = std::max(due, last_read_ + impl_->options.idle_timeout);
    if (due > Clock::now()) {
      StartTimer(due);
      return;
    }
    Close();
  }

  // --- writing: one gather write at a time, in order
  void Queue(Out out) {
    if (closed_) {
      if (out.done) out.done(false);
      return;
    }
    // Writes stay in order: once the loop writes, the answer goes through the loop too.
    ForbidWriteNow();
    out_.push_back(std::move(out));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (out_.empty() || closed_) return;
    writing_ = true;
    Out& o = out_.front();
    if (!o.pieces.pieces.empty() || o.written > 0) {
      gathered_ = o.written;
      WritePieces();
      return;
    }
    std::array<asio::const_buffer, 3> bufs = {asio::buffer(o.head), asio::buffer(o.body), asio::buffer(o.tail)};
    const size_t total = o.head.size() + o.body.size() + o.tail.size();
    // Each attempt offers the kernel all that is left, not the default 64 KiB: a large answer
    // takes as few writes (and trips through the event loop) as the socket allows.
    asio::async_write(
        socket_, bufs, [total](const asio::error_code& ec, size_t written) -> size_t { return ec ? 0 : total - written; },
        [self = shared_from_this()](const asio::error_code& ec, size_t) { self->OnWritten(ec); });
  }

  // A pieced answer (or the rest of an answer begun by another thread) is written by gather
  // writes of its head, body and pieces, waiting for room in the socket between them.
  void WritePieces() {
    const Out& o = out_.front();
    const auto [done, error] = GatherWrite(socket_.native_handle(), {o.head, o.body}, o.pieces.pieces, gathered_);
    gathered_ = done;
    if (error == 0) {
      asio::post(ex_, [self = shared_from_this()] { self->OnWritten({}); });
      return;
    }
    if (error == EAGAIN) {
      socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
        if (ec || self->closed_) {
          self->OnWritten(ec ? ec : asio::error::operation_aborted);
        } else {
          self->WritePieces();
        }
      });
      return;
    }
    asio::post(ex_, [self = shared_from_this(), ec = asio::error_code(error, asio::system_category())] {
      self->OnWritten(ec);
    });
  }

  void OnWritten(const asio::error_code& ec) {
    writing_ = false;
    if (out_.empty()) return;
    Out o = std::move(out_.front());
    out_.pop_front();
    if (ec) {
      std::deque<Out> rest;
      rest.swap(out_);
      Close();
      if (o.done) o.done(false);
      for (auto& r : rest) {
        if (r.done) r.done(false);
      }
      return;
    }
    if (o.done) o.done(true);
    if (!writing_) WriteNext();
  }

  // --- parser callbacks
  static Connection* Self(http_parser* p) { return static_cast<Connection*>(p->data); }
  static int OnUrl(http_parser* p, const char* at, size_t n) {
    Self(p)->url_.append(at, n);
    return 0;
  }
  static int OnHeaderField(http_parser* p, const char* at, size_t n) {
    auto* c = Self(p);
    if (c->phase_ != Phase::kHead) return 0;  // trailers are not kept
    if (c->in_value_) c->FlushField();
    c->field_.append(at, n);
    return 0;
  }
  static int OnHeaderValue(http_parser* p, const char* at, size_t n) {
    auto* c = Self(p);
    if (c->phase_ != Phase::kHead) return 0;
    c->in_value_ = true;
    c->value_.append(at, n);
    return 0;
  }
  static int OnHeadersComplete(http_parser* p) {
    Self(p)->event_ = Event::kHeaders;
    http_parser_pause(p, 1);
    return 0;
  }
  static int OnBody(http_parser* p, const char* at, size_t n) {
    auto* c = Self(p);
    if (c->request_.body.size() + n > c->impl_->options.max_body_bytes) {
      c->body_too_large_ = true;
      return 1;
    }
    c->request_.body.append(at, n);
    return 0;
  }
  static int OnMessageComplete(http_parser* p) {
    Self(p)->event_ = Event::kMessage;
    http_parser_pause(p, 1);
    return 0;
  }
  static const http_parser_settings& Settings() {
    static const http_parser_settings s = [] {
      http_parser_settings s{};
      http_parser_settings_init(&s);
      s.on_url = OnUrl;
      s.on_header_field = OnHeaderField;
      s.on_header_value = OnHeaderValue;
      s.on_headers_complete = OnHeadersComplete;
      s.on_body = OnBody;
      s.on_message_complete = OnMessageComplete;
      return s;
    }();
    return s;
  }

  Server::Impl* const impl_;
  tcp::socket socket_;
  const asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::string remote_;
  bool closed_ = false;
  bool peer_gone_ = false;
  Phase phase_ = Phase::kHead;

  // Reading and parsing.
  std::unique_ptr<char[]> rbuf_;
  bool reading_ = false;
  std::string buf_;
  size_t pos_ = 0;
  Clock::time_point last_read_ = Clock::now();
  http_parser parser_{};
  Event event_ = Event::kNone;
  uint64_t head_bytes_ = 0;
  uint64_t body_wire_bytes_ = 0;
  bool body_too_large_ = false;
  std::string url_;
  std::string field_;
  std::string value_;
  bool in_value_ = false;
  Header header_;
  Request request_;
  bool http10_ = false;
  bool keep_alive_ = true;
  bool head_request_ = false;

  // The request being handled.
  std::shared_ptr<Sink> sink_;
  Context::CancelFunc cancel_;

  // Writing.
  std::deque<Out> out_;
  bool writing_ = false;
  // Whether the thread that completes the request being handled may write its whole answer
  // itself (WriteNow): set when the request is handed over with nothing left to write, cleared
  // by the loop's first write and by Close.
  std::mutex write_now_mu_;
  bool write_now_ = false;
  // Of a pieced answer, the bytes written so far.
  size_t gathered_ = 0;

  // The one time limit that applies in the current phase.
  TimerKind timer_kind_ = TimerKind::kNone;
  Clock::time_point deadline_{};
  // The wait under way, if any, and when it ends.
  bool timer_pending_ = false;
  Clock::time_point timer_expiry_{};
  uint64_t timer_gen_ = 0;
};

// The answer of one request, written through its connection. Called from the request thread.
class Sink : public ResponseSink, public std::enable_shared_from_this<Sink> {
 public:
  Sink(Server::Impl* impl, std::shared_ptr<Connection> conn, uint64_t seq, bool head, bool http10, bool close)
      : impl_(impl), conn_(std::move(conn)), seq_(seq), head_(head), http10_(http10), close_(close) {}

  void SendResponse(int status, const Header& header, std::string body) override {
    bool close = close_ || AsksToClose(header) || impl_->ShuttingDown();
    bool body_allowed = BodyAllowedForStatus(status);
    std::string head = ResponseHead(status, header, body_allowed ? Framing::kLength : Framing::kNone, body.size(),
                                    close, http10_);
    if (head_ || !body_allowed) body = std::string();
    PiecedBody no_pieces;
    if (WriteNow(head, body, no_pieces, close)) return;
    // The body moves into the write: it is never copied. A request served on the connection's
    // own I/O thread starts its write at once.
    asio::dispatch(conn_->Executor(),
               [conn = conn_, seq = seq_, head = std::move(head), body = std::move(body), close]() mutable {
                 conn->WriteResponse(seq, std::move(head), std::move(body), close);
               });
  }

  void SendPieces(int status, const Header& header, PiecedBody body) override {
    bool close = close_ || AsksToClose(header) || impl_->ShuttingDown();
    bool body_allowed = BodyAllowedForStatus(status);
    std::string head =
        ResponseHead(status, header, body_allowed ? Framing::kLength : Framing::kNone, body.Size(), close, http10_);
    // Nothing of the body is written for HEAD: the head goes alone.
    if (head_ || !body_allowed) body = PiecedBody();
    std::string no_body;
    if (WriteNow(head, no_body, body, close)) return;
    asio::dispatch(conn_->Executor(),
                   [conn = conn_, seq = seq_, head = std::move(head), body = std::move(body), close]() mutable {
                     conn->WriteResponse(seq, std::move(head), std::move(body), close);
                   });
  }

  bool SendChunk(int status, const Header& header, std::string data) override {
    std::unique_lock lk(mu_);
    if (closed_ || ended_) return false;
    std::string head;
    if (!started_) {
      started_ = true;
      with_body_ = !head_ && BodyAllowedForStatus(status);
      // An HTTP/1.0 client knows no chunks: its stream ends with the connection.
      chunked_ = with_body_ && !http10_;
      stream_close_ = close_ || http10_ || AsksToClose(header) || impl_->ShuttingDown();
      Framing framing = !with_body_ ? Framing::kNone : chunked_ ? Framing::kChunked : Framing::kUntilClose;
      head = ResponseHead(status, header, framing, 0, stream_close_, http10_);
    }
    std::string tail;
    if (!with_body_ || data.empty()) {
      // An empty chunk would end the stream.
      data = std::string();
    } else if (chunked_) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      head.append(size, static_cast<size_t>(n));
      tail = "\r\n";
    }
    if (head.empty() && data.empty()) return true;
    pending_ = true;
    asio::post(conn_->Executor(), [conn = conn_, self = shared_from_this(), head = std::move(head),
                                   data = std::move(data), tail = std::move(tail)]() mutable {
      conn->WriteChunk(std::move(head), std::move(data), std::move(tail), [self](bool ok) { self->Flushed(ok); });
    });
    // Waiting for the write gives a slow client back-pressure instead of a growing buffer.
    cv_.wait(lk, [&] { return !pending_ || closed_; });
    return !closed_;
  }

  void EndStream() override {
    std::string tail;
    bool close;
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ended_ = true;
      if (started_ && chunked_ && !closed_) tail = "0\r\n\r\n";
      close = !started_ || stream_close_;
    }
    asio::post(conn_->Executor(), [conn = conn_, seq = seq_, tail = std::move(tail), close]() mutable {
      conn->EndStream(seq, std::move(tail), close);
    });
  }

  std::shared_ptr<ResumeGate> Gate() const override { return impl_->resume_gate; }

  // The server stopped its I/O: nothing is posted to the connection's loop any more.
  void MarkStopped() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    MarkClosed();
  }

  void MarkEventStream() override {
    std::optional<Context::CancelFunc> cancel;
    {
      std::lock_guard lk(impl_->mu);
      auto it = impl_->inflight.find(seq_);
      if (it == impl_->inflight.end()) return;
      it->second.stream = true;
      if (impl_->state != State::kServing) cancel = it->second.cancel;
    }
    if (cancel) (*cancel)();
  }

  // The connection is gone (or the server stopped serving it): writes fail from now on.
  void MarkClosed() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  // The whole answer written by the calling thread, when the connection lets it; false leaves
  // it to the connection's loop. Not once the connection is closed or the server has stopped
  // its loops: from then on nothing more reaches the client.
  bool WriteNow(std::string& head, std::string& body, PiecedBody& pieces, bool close) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || stopped_) return false;
    }
    return conn_->WriteNow(seq_, head, body, pieces, close);
  }

  void Flushed(bool ok) {
    {
      std::lock_guard lk(mu_);
      pending_ = false;
      if (!ok) closed_ = true;
    }
    cv_.notify_all();
  }

  Server::Impl* const impl_;
  const std::shared_ptr<Connection> conn_;
  const uint64_t seq_;
  const bool head_;
  const bool http10_;
  const bool close_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool with_body_ = false;
  bool chunked_ = false;
  bool stream_close_ = false;
  bool pending_ = false;
  bool closed_ = false;
  bool ended_ = false;
  bool stopped_ = false;
};

void Connection::MarkSinkClosed(Sink& sink) { sink.MarkClosed(); }

void Connection::Dispatch() {
  phase_ = Phase::kHandling;
  DisarmTimer();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::shared_ptr<Sink> sink;
  uint64_t seq = 0;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->state != State::kServing) {
      sink.reset();
    } else {
      seq = impl_->next_seq++;
      sink = std::make_shared<Sink>(impl_, shared_from_this(), seq, head_request_, http10_, !keep_alive_);
      impl_->inflight[seq] = InFlight{cancel, false, sink};
    }
  }
  if (!sink) {
    // The server is shutting down: the request is not taken.
    Close();
    return;
  }
  sink_ = sink;
  cancel_ = cancel;
  AllowWriteNow();
  const bool here = impl_->engine->ServesWithoutBlocking(request_);
  auto job = [engine = impl_->engine, sink, r = std::move(request_), ctx = ctx]() mutable {
    auto c = RequestContext::Make(std::move(r), ctx, sink);
    ServeGuarded(*c, [&engine](RequestContext& rc) { engine->ServeHTTP(rc); });
    c->ChainReturned();
  };
  request_ = Request();
  if (here) {
    // The route answers from memory: no hand-off to a request thread and back.
    job();
    Read();
    return;
  }
  if (!impl_->pool.Submit(std::move(job))) {
    sink->MarkClosed();
    impl_->Complete(seq);
    Close();
    return;
  }
  // Reading goes on, so that a client that goes away is noticed.
  Read();
}

}  // namespace

// --- Impl

void Server::Impl::Complete(uint64_t seq) {
  bool draining;
  {
    std::lock_guard lk(mu);
    inflight.erase(seq);
    // Only a shutdown waits for requests to end; while serving, nobody is woken for nothing.
    draining = state != State::kServing;
  }
  if (draining) cv.notify_all();
}

bool Server::Impl::ShuttingDown() { return !serving.load(); }

std::vector<std::shared_ptr<Connection>> Server::Impl::Connections() {
  std::lock_guard lk(conns_mu);
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(conns.size());
  for (auto& [p, c] : conns) out.push_back(c);
  return out;
}

void Server::Impl::ConnectionClosed(Connection* conn) {
  std::shared_ptr<Connection> gone;
  bool resume = false;
  {
    std::lock_guard lk(conns_mu);
    auto it = conns.find(conn);
    if (it != conns.end()) {
      gone = std::move(it->second);
      conns.erase(it);
    }
    if (accept_paused && conns.size() < max_connections) {
      accept_paused = false;
      resume = true;
    }
  }
  if (resume) asio::post(*accept_strand, [this] { DoAccept(); });
}

void Server::Impl::DoAccept() {
  if (!accepting || !acceptor) return;
  {
    std::lock_guard lk(conns_mu);
    if (conns.size() >= max_connections) {
      // New clients wait in the listen backlog until a connection closes.
      if (!warned || Clock::now() - *warned > kAcceptWarningInterval) {
        warned = Clock::now();
        logger::GetLogger().Warn("http: open connection limit reached; new connections wait", "limit",
                                 static_cast<int64_t>(max_connections));
      }
      accept_paused = true;
      return;
    }
  }
  auto& loop = *ios[next_io++ % ios.size()];
  auto socket = std::make_shared<tcp::socket>(loop);
  acceptor->async_accept(*socket, [this, socket](const asio::error_code& ec) { OnAccept(ec, socket); });
}

void Server::Impl::OnAccept(const asio::error_code& ec, std::shared_ptr<tcp::socket> socket) {
  if (ec == asio::error::operation_aborted || !accepting) return;
  if (ec) {
    if (IsPeerAbort(ec)) {
      DoAccept();
      return;
    }
    // Never stop for good: descriptors (EMFILE, ENFILE) and memory (ENOBUFS, ENOMEM) come back
    // as connections close.
    if (!warned || Clock::now() - *warned > kAcceptWarningInterval) {
      warned = Clock::now();
      logger::GetLogger().Warn("http: accept failed; retrying", "error", ec.message());
    }
    accept_timer->expires_after(kAcceptRetryDelay);
    accept_timer->async_wait([this](const asio::error_code& e) {
      if (!e) DoAccept();
    });
    return;
  }
  auto conn = std::make_shared<Connection>(this, std::move(*socket));
  {
    std::lock_guard lk(conns_mu);
    conns.emplace(conn.get(), conn);
  }
  asio::post(conn->Executor(), [conn] { conn->Start(); });
  DoAccept();
}

namespace {

Result<std::pair<asio::ip::address, uint16_t>> ResolveAddress(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Errorf("listen tcp {}: address {}: missing port in address", address, address));
  auto [host, port_text] = *hp;
  int port = -1;
  if (!port_text.empty() && port_text.size() <= 5 &&
      port_text.find_first_not_of("0123456789") == std::string::npos) {
    port = std::stoi(port_text);
  } else if (!port_text.empty()) {
    if (servent* s = getservbyname(port_text.c_str(), "tcp")) port = ntohs(static_cast<uint16_t>(s->s_port));
  }
  if (port_text.empty()) port = 0;
  if (port < 0 || port > 65535) return Fail(Errorf("listen tcp: lookup tcp/{}: unknown port", port_text));
  if (host.empty()) return std::make_pair(asio::ip::address(asio::ip::address_v6::any()), uint16_t(port));
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return std::make_pair(addr, uint16_t(port));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
    return Fail(Errorf("listen tcp {}: lookup {}: no such host", address, host));
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (res->ai_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf, sizeof buf);
  }
  freeaddrinfo(res);
  return std::make_pair(asio::ip::make_address(buf), uint16_t(port));
}

}  // namespace

Status Server::Impl::Open() {
  auto resolved = ResolveAddress(address);
  if (!resolved) return Fail(resolved.error());
  auto [addr, port_number] = *resolved;
  bool any_v6 = addr.is_v6() && addr.to_v6().is_unspecified();
  max_connections = options.max_connections > 0 ? options.max_connections : DefaultMaxConnections();
  // Each loop makes its event descriptors with its first socket and timer: made now, so that a
  // connection accepted while the process is short of descriptors finds its loop ready.
  try {
    for (auto& loop : ios) {
      tcp::socket socket(*loop);
      asio::steady_timer timer(*loop);
    }
  } catch (const std::system_error& e) {
    return Fail(Errorf("listen tcp {}: {}", address, LowerFirst(e.code().message())));
  }
  accept_strand.emplace(asio::make_strand(*ios.front()));

  auto try_open = [&](asio::ip::address a) -> std::optional<std::string> {
    auto acc = std::make_unique<tcp::acceptor>(*accept_strand);
    try {
      tcp::endpoint ep(a, port_number);
      acc->open(ep.protocol());
      acc->set_option(tcp::acceptor::reuse_address(true));
      if (a.is_v6()) acc->set_option(asio::ip::v6_only(false));
      acc->bind(ep);
      acc->listen(asio::socket_base::max_listen_connections);
      port = acc->local_endpoint().port();
      acceptor = std::move(acc);
      return std::nullopt;
    } catch (const std::system_error& e) {
      return LowerFirst(e.code().message());
    }
  };
  auto failure = try_open(addr);
  if (failure && any_v6) {
    // Hosts without IPv6 listen on every IPv4 interface instead.
    if (!try_open(asio::ip::address_v4::any())) failure.reset();
  }
  if (failure) return Fail(Errorf("listen tcp {}: bind: {}", address, *failure));
  accept_timer = std::make_unique<asio::steady_timer>(*accept_strand);
  return Ok();
}

Server::Server(std::string address, const Engine* engine, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(address), engine, std::move(options))) {}

Server::~Server() { impl_->Teardown(); }

void Server::Impl::StopIO() {
  {
    std::lock_guard lk(io_mu);
    work.clear();
    for (auto& io : ios) io->stop();
    for (auto& t : io_threads) {
      if (t.joinable()) t.join();
    }
    io_threads.clear();
    io_running = false;
  }
  std::vector<std::shared_ptr<Sink>> sinks;
  std::vector<Context::CancelFunc> cancels;
  {
    std::lock_guard lk(mu);
    state = State::kClosed;
    serving = false;
    for (auto& [seq, f] : inflight) {
      sinks.push_back(f.sink);
      cancels.push_back(f.cancel);
    }
  }
  cv.notify_all();
  // Nothing more reaches these clients: writes fail from now on, and requests still running
  // are told to end.
  for (auto& s : sinks) s->MarkStopped();
  for (auto& c : cancels) c();
}

void Server::Impl::Teardown() {
  StopIO();
  {
    // Waits for a resumption that holds a connection: the loops below must outlive it.
    std::lock_guard lk(resume_gate->mu);
    resume_gate->open = false;
  }
  pool.StopAndJoin();
  {
    std::lock_guard lk(mu);
    inflight.clear();
  }
  std::lock_guard lk(io_mu);
  // The I/O threads are gone: nothing else touches the connections now.
  for (auto& c : Connections()) c->Close();
  {
    std::lock_guard clk(conns_mu);
    conns.clear();
  }
  acceptor.reset();
  accept_timer.reset();
  accept_strand.reset();
  // Destroying the I/O loops drops the handlers still queued, and the connections they hold.
  ios.clear();
}

Status Server::Listen() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->state != State::kNew) return Fail(ErrServerClosed());
  }
  std::lock_guard io_lk(impl_->io_mu);
  if (impl_->ios.empty()) return Fail(ErrServerClosed());
  if (auto st = impl_->Open(); !st) return st;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->state != State::kNew) {
      // Shutdown came while the listener was opening.
      impl_->acceptor.reset();
      return Fail(ErrServerClosed());
    }
    impl_->state = State::kServing;
    impl_->serving = true;
  }
  for (auto& loop : impl_->ios) {
    impl_->work.push_back(asio::make_work_guard(*loop));
    impl_->io_threads.emplace_back([io = loop.get()] {
      while (true) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          logger::GetLogger().Error("http: fault on an I/O thread", "error", std::string_view(e.what()));
        }
      }
    });
  }
  impl_->io_running = true;
  asio::post(*impl_->accept_strand, [impl = impl_.get()] {
    impl->accepting = true;
    impl->DoAccept();
  });
  return Ok();
}

Status Server::Serve() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->state != State::kServing; });
  return Fail(ErrServerClosed());
}

Status Server::ListenAndServe() {
  if (auto st = Listen(); !st) return st;
  return Serve();
}

Status Server::Shutdown(const Context& ctx) {
  auto& im = *impl_;
  std::vector<Context::CancelFunc> streams;
  {
    std::lock_guard lk(im.mu);
    if (im.state == State::kNew) {
      im.state = State::kClosed;
      im.cv.notify_all();
      return Ok();
    }
    if (im.state == State::kServing) {
      im.state = State::kShuttingDown;
      im.serving = false;
    }
    for (auto& [seq, f] : im.inflight) {
      if (f.stream) streams.push_back(f.cancel);
    }
  }
  im.cv.notify_all();
  {
    std::lock_guard io_lk(im.io_mu);
    if (im.io_running) {
      std::promise<void> closed;
      auto done = closed.get_future();
      asio::post(*im.accept_strand, [&] {
        im.accepting = false;
        asio::error_code ec;
        if (im.acceptor) im.acceptor->close(ec);
        if (im.accept_timer) im.accept_timer->cancel();
        closed.set_value();
      });
      done.wait();
      // Connections between requests end now; the others once their answer is written.
      for (auto& c : im.Connections()) {
        asio::post(c->Executor(), [c] { c->CloseIfIdle(); });
      }
    }
  }
  for (auto& cancel : streams) cancel();

  bool drained;
  {
    auto wake = ctx.OnCancel([&] {
      { std::lock_guard lk(im.mu); }
      im.cv.notify_all();
    });
    std::unique_lock lk(im.mu);
    auto idle = [&] { return im.inflight.empty() || ctx.Done(); };
    if (auto dl = ctx.Deadline()) {
      im.cv.wait_until(lk, *dl, idle);
    } else {
      im.cv.wait(lk, idle);
    }
    drained = im.inflight.empty();
  }
  if (drained) {
    im.Teardown();
    return Ok();
  }
  std::vector<Context::CancelFunc> rest;
  {
    std::lock_guard lk(im.mu);
    for (auto& [seq, f] : im.inflight) rest.push_back(f.cancel);
  }
  // Those requests may still finish their answers; the destructor joins them.
  for (auto& cancel : rest) cancel();
  return Fail(ctx.Err().value_or(ErrDeadlineExceeded()));
}

int Server::Port() const { return impl_->port.load(); }

}  // namespace velka::http
