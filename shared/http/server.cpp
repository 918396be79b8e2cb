// The connection engine. RESTinio reads and writes the connections on one I/O thread; every
// request is handed to the engine on a request thread, because handlers may block for long
// (agent calls, event streams) and must never hold up the I/O thread.
#include "shared/http/server.h"

#include <netdb.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <restinio/all.hpp>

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

class Sink;

// One request between its arrival and the end of its answer's write.
struct InFlight {
  restinio::connection_id_t conn_id = 0;
  Context::CancelFunc cancel;
  bool stream = false;
  std::shared_ptr<Sink> sink;
};

enum class State { kNew, kServing, kShuttingDown, kClosed };

// What the RESTinio callbacks and the request threads share; outlives both through shared_ptr.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  State state = State::kNew;
  uint64_t next_seq = 1;
  std::map<uint64_t, InFlight> inflight;

  // The answer of `seq` is written (or can no longer be).
  void Complete(uint64_t seq) {
    {
      std::lock_guard lk(mu);
      inflight.erase(seq);
    }
    cv.notify_all();
  }

  void ConnectionClosed(restinio::connection_id_t conn_id);
  bool ShuttingDown() {
    std::lock_guard lk(mu);
    return state != State::kServing;
  }
};

class StateListener {
 public:
  explicit StateListener(std::weak_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    if (!restinio::holds_alternative<restinio::connection_state::closed_t>(notice.cause())) return;
    if (auto s = shared_.lock()) s->ConnectionClosed(notice.connection_id());
  }

 private:
  std::weak_ptr<Shared> shared_;
};

struct Traits : public restinio::default_traits_t {
  using connection_state_listener_t = StateListener;
};
using RestServer = restinio::http_server_t<Traits>;

restinio::http_status_line_t StatusLine(int status) {
  std::string_view text = StatusText(status);
  return restinio::http_status_line_t{restinio::http_status_code_t{static_cast<std::uint16_t>(status)},
                                      std::string(text.empty() ? "status code" : text)};
}

bool IsEngineHeader(std::string_view name) {
  auto eq = [&](std::string_view other) {
    if (name.size() != other.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(name[i])) != other[i]) return false;
    }
    return true;
  };
  return eq("content-length") || eq("transfer-encoding") || eq("connection") || eq("date");
}

template <typename Builder>
void CopyHeader(Builder& b, const Header& h) {
  for (const auto& [k, v] : h.Fields()) {
    if (!IsEngineHeader(k)) b.append_header(k, v);
  }
  b.append_header_date_field();
}

// The answer of one request, written through its RESTinio request handle.
class Sink : public ResponseSink {
 public:
  Sink(std::shared_ptr<Shared> shared, restinio::request_handle_t req, uint64_t seq, bool head)
      : shared_(std::move(shared)), req_(std::move(req)), seq_(seq), head_(head) {}

  void SendResponse(int status, const Header& header, std::string body) override {
    auto done = [shared = shared_, seq = seq_](const asio::error_code&) { shared->Complete(seq); };
    bool close = shared_->ShuttingDown();
    bool body_allowed = BodyAllowedForStatus(status);
    try {
      if (head_ || !body_allowed) {
        auto resp = req_->create_response<restinio::user_controlled_output_t>(StatusLine(status));
        CopyHeader(resp, header);
        if (body_allowed) resp.set_content_length(body.size());
        if (close) resp.connection_close();
        resp.done(done);
      } else {
        auto resp = req_->create_response<restinio::restinio_controlled_output_t>(StatusLine(status));
        CopyHeader(resp, header);
        resp.set_body(std::move(body));
        if (close) resp.connection_close();
        resp.done(done);
      }
    } catch (const std::exception&) {
      shared_->Complete(seq_);
    }
  }

  bool SendChunk(int status, const Header& header, std::string data) override {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    try {
      if (!stream_) {
        stream_.emplace(req_->create_response<restinio::chunked_output_t>(StatusLine(status)));
        CopyHeader(*stream_, header);
        if (shared_->ShuttingDown()) stream_->connection_close();
      }
      if (!data.empty()) stream_->append_chunk(std::move(data));
      pending_ = true;
      // Waiting for the write gives a slow client back-pressure instead of a growing buffer.
      stream_->flush([self = shared_from_this_sink()](const asio::error_code& ec) { self->Flushed(!ec); });
    } catch (const std::exception&) {
      closed_ = true;
      return false;
    }
    cv_.wait(lk, [&] { return !pending_ || closed_; });
    return !closed_;
  }

  void EndStream() override {
    std::unique_lock lk(mu_);
    if (!stream_ || ended_) {
      lk.unlock();
      shared_->Complete(seq_);
      return;
    }
    ended_ = true;
    try {
      stream_->done([shared = shared_, seq = seq_](const asio::error_code&) { shared->Complete(seq); });
    } catch (const std::exception&) {
      lk.unlock();
      shared_->Complete(seq_);
    }
  }

  void MarkEventStream() override {
    std::optional<Context::CancelFunc> cancel;
    {
      std::lock_guard lk(shared_->mu);
      auto it = shared_->inflight.find(seq_);
      if (it == shared_->inflight.end()) return;
      it->second.stream = true;
      if (shared_->state != State::kServing) cancel = it->second.cancel;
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

  void SetSelf(const std::shared_ptr<Sink>& self) { self_ = self; }

 private:
  std::shared_ptr<Sink> shared_from_this_sink() { return self_.lock(); }

  void Flushed(bool ok) {
    {
      std::lock_guard lk(mu_);
      pending_ = false;
      if (!ok) closed_ = true;
    }
    cv_.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  restinio::request_handle_t req_;
  const uint64_t seq_;
  const bool head_;
  std::weak_ptr<Sink> self_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<restinio::response_builder_t<restinio::chunked_output_t>> stream_;
  bool pending_ = false;
  bool closed_ = false;
  bool ended_ = false;
};

void Shared::ConnectionClosed(restinio::connection_id_t conn_id) {
  std::vector<std::pair<Context::CancelFunc, std::shared_ptr<Sink>>> hit;
  {
    std::lock_guard lk(mu);
    for (auto& [seq, f] : inflight) {
      if (f.conn_id == conn_id) hit.emplace_back(f.cancel, f.sink);
    }
  }
  for (auto& [cancel, sink] : hit) {
    sink->MarkClosed();
    cancel();
  }
}

std::string EndpointText(const restinio::endpoint_t& ep) {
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

}  // namespace

struct Server::Impl {
  Impl(std::string address, const Engine* engine, ServerOptions options)
      : address(std::move(address)),
        engine(engine),
        options(options),
        pool(options.min_workers, options.max_workers),
        shared(std::make_shared<Shared>()) {}

  restinio::request_handling_status_t Handle(restinio::request_handle_t req);
  Status Open();
  // Stops the I/O thread; nothing is read or written afterwards.
  void StopIO();
  // Stops everything, joins every thread and closes every connection.
  void Teardown();

  const std::string address;
  const Engine* const engine;
  const ServerOptions options;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::unique_ptr<RestServer> server;
  std::thread io_thread;
  WorkerPool pool;
  std::shared_ptr<Shared> shared;
  std::atomic<int> port{0};
  std::mutex io_mu;
};

restinio::request_handling_status_t Server::Impl::Handle(restinio::request_handle_t req) {
  const auto& h = req->header();
  Request r;
  r.method = h.method().c_str();
  r.target = h.request_target();
  r.remote_addr = EndpointText(req->remote_endpoint());
  h.for_each_field([&](const restinio::http_header_field_t& f) { r.header.Add(f.name(), f.value()); });

  uint64_t seq;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lk(shared->mu);
    seq = shared->next_seq++;
    sink = std::make_shared<Sink>(shared, req, seq, r.method == "HEAD");
    sink->SetSelf(sink);
    shared->inflight[seq] = InFlight{req->connection_id(), cancel, false, sink};
  }

  auto parts = SplitTarget(r.target);
  if (!parts) {
    Header header;
    header.Set("Content-Type", "text/plain; charset=utf-8");
    header.Set("Connection", "close");
    sink->SendResponse(400, header, "400 Bad Request");
    return restinio::request_accepted();
  }
  r.path = std::move(parts->first);
  r.raw_query = std::move(parts->second);
  r.query = ParseQuery(r.raw_query);
  r.body = req->body();

  auto job = [engine = engine, sink, r = std::move(r), ctx = ctx]() mutable {
    RequestContext c(std::move(r), ctx, sink.get());
    try {
      engine->ServeHTTP(c);
    } catch (const std::exception& e) {
      logger::GetLogger().Error("http: panic serving request", "panic", std::string_view(e.what()));
      if (!c.Written()) c.Status(500);
    } catch (...) {
      logger::GetLogger().Error("http: panic serving request", "panic", std::string_view("unknown fault"));
      if (!c.Written()) c.Status(500);
    }
    c.Finish();
  };
  if (!pool.Submit(std::move(job))) {
    sink->MarkClosed();
    shared->Complete(seq);
  }
  return restinio::request_accepted();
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

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Status Server::Impl::Open() {
  auto resolved = ResolveAddress(address);
  if (!resolved) return Fail(resolved.error());
  auto [addr, port_number] = *resolved;
  bool any_v6 = addr.is_v6() && addr.to_v6().is_unspecified();

  auto make = [&](asio::ip::address a) {
    auto settings = restinio::server_settings_t<Traits>{};
    settings.address(a)
        .port(port_number)
        .protocol(a.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4())
        .request_handler([this](restinio::request_handle_t req) { return Handle(std::move(req)); })
        .connection_state_listener(std::make_shared<StateListener>(shared))
        // Keeps reading while a request is handled, so that a client that goes away is noticed.
        .max_pipelined_requests(4)
        .read_next_http_message_timelimit(std::chrono::hours(24 * 365 * 10))
        .write_http_response_timelimit(std::chrono::hours(24 * 365 * 10))
        .handle_request_timeout(std::chrono::hours(24 * 365 * 10))
        .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                      .max_url_size(options.max_header_bytes)
                                      .max_field_name_size(options.max_header_bytes)
                                      .max_field_value_size(options.max_header_bytes)
                                      .max_field_count(options.max_header_bytes / 4)
                                      .max_body_size(options.max_body_bytes))
        .acceptor_post_bind_hook([this](asio::ip::tcp::acceptor& a) { port = a.local_endpoint().port(); })
        .acceptor_options_setter([v6 = a.is_v6()](restinio::acceptor_options_t& o) {
          o.set_option(asio::ip::tcp::acceptor::reuse_address(true));
          if (v6) o.set_option(asio::ip::v6_only(false));
        });
    return std::make_unique<RestServer>(restinio::external_io_context(*io), std::move(settings));
  };

  auto try_open = [&](asio::ip::address a) -> std::optional<std::string> {
    try {
      server = make(a);
      server->open_sync();
      return std::nullopt;
    } catch (const std::system_error& e) {
      server.reset();
      return LowerFirst(e.code().message());
    } catch (const std::exception& e) {
      server.reset();
      return std::string(e.what());
    }
  };
  auto failure = try_open(addr);
  if (failure && any_v6) {
    // Hosts without IPv6 listen on every IPv4 interface instead.
    if (!try_open(asio::ip::address_v4::any())) failure.reset();
  }
  if (failure) return Fail(Errorf("listen tcp {}: bind: {}", address, *failure));

  return Ok();
}

Server::Server(std::string address, const Engine* engine, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(address), engine, options)) {}

Server::~Server() { impl_->Teardown(); }

void Server::Impl::StopIO() {
  std::lock_guard lk(io_mu);
  if (io) io->stop();
  if (io_thread.joinable()) io_thread.join();
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard slk(shared->mu);
    shared->state = State::kClosed;
    for (auto& [seq, f] : shared->inflight) sinks.push_back(f.sink);
  }
  shared->cv.notify_all();
  // Nothing more reaches these clients: writes fail from now on.
  for (auto& s : sinks) s->MarkClosed();
}

void Server::Impl::Teardown() {
  StopIO();
  pool.StopAndJoin();
  {
    // Answers that can no longer be written still hold their connections; those must go
    // while the I/O context exists.
    std::lock_guard slk(shared->mu);
    shared->inflight.clear();
  }
  std::lock_guard lk(io_mu);
  if (server) {
    try {
      server->close_sync();
    } catch (...) {
    }
  }
  server.reset();
  // Destroying the I/O context closes every connection that is left.
  io.reset();
}

Status Server::Listen() {
  {
    std::lock_guard lk(impl_->shared->mu);
    if (impl_->shared->state != State::kNew) return Fail(ErrServerClosed());
  }
  std::lock_guard io_lk(impl_->io_mu);
  if (auto st = impl_->Open(); !st) return st;
  {
    std::lock_guard lk(impl_->shared->mu);
    if (impl_->shared->state != State::kNew) {
      // Shutdown came while the listener was opening.
      impl_->server->close_sync();
      return Fail(ErrServerClosed());
    }
    impl_->shared->state = State::kServing;
  }
  impl_->io_thread = std::thread([io = impl_->io.get()] {
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
  return Ok();
}

Status Server::Serve() {
  std::unique_lock lk(impl_->shared->mu);
  impl_->shared->cv.wait(lk, [&] { return impl_->shared->state != State::kServing; });
  return Fail(ErrServerClosed());
}

Status Server::ListenAndServe() {
  if (auto st = Listen(); !st) return st;
  return Serve();
}

Status Server::Shutdown(const Context& ctx) {
  auto& shared = *impl_->shared;
  std::vector<Context::CancelFunc> streams;
  {
    std::lock_guard lk(shared.mu);
    if (shared.state == State::kNew) {
      shared.state = State::kClosed;
      shared.cv.notify_all();
      return Ok();
    }
    if (shared.state == State::kServing) shared.state = State::kShuttingDown;
    for (auto& [seq, f] : shared.inflight) {
      if (f.stream) streams.push_back(f.cancel);
    }
  }
  shared.cv.notify_all();
  {
    std::lock_guard io_lk(impl_->io_mu);
    if (impl_->server && impl_->io_thread.joinable()) {
      std::promise<void> closed;
      auto done = closed.get_future();
      asio::post(*impl_->io, [&] {
        try {
          impl_->server->close_sync();
        } catch (...) {
        }
        closed.set_value();
      });
      done.wait();
    }
  }
  for (auto& cancel : streams) cancel();

  bool drained;
  {
    auto wake = ctx.OnCancel([&] {
      { std::lock_guard lk(shared.mu); }
      shared.cv.notify_all();
    });
    std::unique_lock lk(shared.mu);
    auto idle = [&] { return shared.inflight.empty() || ctx.Done(); };
    if (auto dl = ctx.Deadline()) {
      shared.cv.wait_until(lk, *dl, idle);
      drained = shared.inflight.empty();
    } else {
      shared.cv.wait(lk, idle);
      drained = shared.inflight.empty();
    }
  }
  if (drained) {
    impl_->Teardown();
    return Ok();
  }
  std::vector<Context::CancelFunc> rest;
  {
    std::lock_guard lk(shared.mu);
    for (auto& [seq, f] : shared.inflight) rest.push_back(f.cancel);
  }
  // Those requests may still finish their answers; the destructor joins them.
  for (auto& cancel : rest) cancel();
  return Fail(ctx.Err().value_or(ErrDeadlineExceeded()));
}

int Server::Port() const { return impl_->port.load(); }

}  // namespace velka::http
