#include "kubernetes/testing/fake_agent.h"

#include "proto/agent.pb.h"
#include "shared/base/encoding.h"

namespace velka::kclient::testing {

void FakeAgentStream::Attach(const std::shared_ptr<channel::GRPCChannel>& ch) { feed_.Attach(ch); }

Status FakeAgentStream::Write(const agent::Message& msg) {
  if (auto end = feed_.Ended()) return Fail(*end);
  WireMessage w{msg.type(), msg.content(), msg.request_id(), msg.correlation_id()};
  Responder responder;
  {
    std::lock_guard lk(mu_);
    written_.push_back(w);
    responder = responder_;
  }
  cv_.notify_all();
  if (responder) responder(*this, w);
  return Ok();
}

void FakeAgentStream::Push(std::string type, std::string content, std::string request_id) {
  agent::Message msg;
  msg.set_type(std::move(type));
  msg.set_content(std::move(content));
  msg.set_request_id(std::move(request_id));
  feed_.Push(std::move(msg));
}

void FakeAgentStream::End(std::string reason) { feed_.End(std::move(reason)); }

void FakeAgentStream::SetResponder(Responder responder) {
  std::lock_guard lk(mu_);
  responder_ = std::move(responder);
}

std::vector<WireMessage> FakeAgentStream::WaitWritten(size_t n) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return written_.size() >= n; });
  return written_;
}

std::vector<WireMessage> FakeAgentStream::Written() {
  std::lock_guard lk(mu_);
  return written_;
}

std::vector<WireMessage> FakeAgentStream::WrittenOfType(const std::string& type) {
  std::lock_guard lk(mu_);
  std::vector<WireMessage> out;
  for (const auto& w : written_) {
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
