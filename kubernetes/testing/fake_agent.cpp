#include "kubernetes/testing/fake_agent.h"

#include "proto/agent.pb.h"
#include "shared/base/encoding.h"

namespace velka::kclient::testing {

FakeAgentStream::FakeAgentStream() : shared_(std::make_shared<Shared>()) {}

FakeAgentStream::~FakeAgentStream() {
  if (!deliverer_.joinable()) return;
  deliverer_.request_stop();
  // The delivering thread dropped the last holder itself: it holds the shared part and ends.
  if (deliverer_.get_id() == std::this_thread::get_id()) {
    deliverer_.detach();
  } else {
    deliverer_.join();
  }
}

void FakeAgentStream::Attach(const std::shared_ptr<channel::GRPCChannel>& ch) {
  {
    std::lock_guard lk(shared_->mu);
    shared_->channel = ch;
  }
  deliverer_ = std::jthread([shared = shared_](std::stop_token stop) { Deliver(shared, stop); });
}

void FakeAgentStream::Deliver(const std::shared_ptr<Shared>& shared, std::stop_token stop) {
  while (true) {
    std::unique_ptr<agent::Message> msg;
    std::optional<std::string> end;
    std::shared_ptr<channel::GRPCChannel> ch;
    {
      std::unique_lock lk(shared->mu);
      shared->cv.wait(lk, stop, [&] { return !shared->incoming.empty() || (shared->end && !shared->end_delivered); });
      if (stop.stop_requested()) return;
      if (!shared->incoming.empty()) {
        msg = std::move(shared->incoming.front());
        shared->incoming.pop_front();
      } else {
        end = *shared->end;
        shared->end_delivered = true;
      }
      ch = shared->channel.lock();
    }
    if (!ch) continue;
    if (msg) {
      ch->Deliver(std::move(*msg));
    } else {
      ch->StreamEnded(Error(*end));
    }
  }
}

Status FakeAgentStream::Write(const agent::Message& msg) {
  WireMessage w{msg.type(), msg.content(), msg.request_id(), msg.correlation_id()};
  Responder responder;
  {
    std::lock_guard lk(shared_->mu);
    if (shared_->end) return Fail(*shared_->end);
    shared_->written.push_back(w);
    responder = shared_->responder;
  }
  shared_->cv.notify_all();
  if (responder) responder(*this, w);
  return Ok();
}

void FakeAgentStream::Push(std::string type, std::string content, std::string request_id) {
  auto msg = std::make_unique<agent::Message>();
  msg->set_type(std::move(type));
  msg->set_content(std::move(content));
  msg->set_request_id(std::move(request_id));
  {
    std::lock_guard lk(shared_->mu);
    shared_->incoming.push_back(std::move(msg));
  }
  shared_->cv.notify_all();
}

void FakeAgentStream::End(std::string reason) {
  {
    std::lock_guard lk(shared_->mu);
    if (!shared_->end) shared_->end = std::move(reason);
  }
  shared_->cv.notify_all();
}

void FakeAgentStream::SetResponder(Responder responder) {
  std::lock_guard lk(shared_->mu);
  shared_->responder = std::move(responder);
}

std::vector<WireMessage> FakeAgentStream::WaitWritten(size_t n) {
  std::unique_lock lk(shared_->mu);
  shared_->cv.wait(lk, [&] { return shared_->written.size() >= n; });
  return shared_->written;
}

std::vector<WireMessage> FakeAgentStream::Written() {
  std::lock_guard lk(shared_->mu);
  return shared_->written;
}

std::vector<WireMessage> FakeAgentStream::WrittenOfType(const std::string& type) {
  std::lock_guard lk(shared_->mu);
  std::vector<WireMessage> out;
  for (const auto& w : shared_->written) {
    if (w.type == type) out.push_back(w);
  }
  return out;
}

FakeAgent NewFakeAgent(std::string agent_id, channel::GRPCChannelOptions opts) {
  auto stream = std::make_shared<FakeAgentStream>();
  auto ch = channel::NewGRPCChannel(std::move(agent_id), stream, opts);
  stream->Attach(ch);
  return {stream, ch};
}

std::optional<APIRequest> ReadAPIRequest(const WireMessage& w) {
  if (w.type != "k8s_api_request") return std::nullopt;
  auto req = ParseJson(w.content);
  if (!req || !req->is_object() || !(*req)["url"].is_string()) return std::nullopt;
  std::string url = (*req)["url"].get<std::string>();
  if (auto scheme = url.find("://"); scheme != std::string::npos) {
    auto path = url.find('/', scheme + 3);
    url = path == std::string::npos ? "/" : url.substr(path);
  }
  const size_t q = url.find('?');
  APIRequest out{url, url.substr(0, q), q == std::string::npos ? "" : url.substr(q + 1), (*req)["correlation_id"]};
  return out;
}

void AnswerAPIRequest(FakeAgentStream& s, const WireMessage& w, const APIRequest& req, int code,
                      std::string_view status, std::string_view content_type, std::string_view body) {
  Json reply = {{"status_code", code},
                {"status", std::string(status)},
                {"headers", {{"Content-Type", std::string(content_type)}}},
                {"body", Base64Encode(body)},
                {"body_encoding", "base64"},
                {"correlation_id", req.correlation_id}};
  s.Push("k8s_api_response", DumpJson(reply), w.request_id);
}

void AnswerAPIRequest(FakeAgentStream& s, const WireMessage& w, const APIRequest& req, int code, const Json& body) {
  std::string status = std::to_string(code);
  if (code == 200) status = "200 OK";
  if (code == 404) status = "404 Not Found";
  if (code == 500) status = "500 Internal Server Error";
  AnswerAPIRequest(s, w, req, code, status, "application/json", DumpJson(body));
}

}  // namespace velka::kclient::testing
