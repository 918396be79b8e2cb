/*
 * Plays the agent's end of a stream in memory. Writes from the channel are recorded under mu_,
 * wake WaitWritten and then go to the responder, while Push and End travel the other way through
 * the feed, which has its own lock and thread. NewFakeAgent joins the two ends.
 */
#include "shared/testing/fake_agent_stream.h"

#include "proto/agent.pb.h"

namespace velka::testing {

void FakeAgentStream::Attach(const std::shared_ptr<channel::GRPCChannel>& ch) { feed_.Attach(ch); }

Status FakeAgentStream::Write(const agent::Message& msg) {
  // End takes effect here at once, even while earlier pushes are still being delivered. A refused
  // message is neither recorded nor shown to the responder.
  if (auto end = feed_.Ended()) return Fail(*end);
  WireMessage w{msg.type(),           msg.content(),      msg.request_id(),
                msg.correlation_id(), msg.agent_id(), msg.content_type(), msg.session_signature()};
  Responder responder;
  {
    std::lock_guard lk(mu_);
    written_.push_back(w);
    // Copied so that it runs without mu_ held; a responder can then call Written or SetResponder
    // on this stream without deadlock.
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
  // There is no timeout: a test blocks here until the count is reached.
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
  // The channel is built from the stream, so the stream can learn of its channel only afterwards.
  stream->Attach(ch);
  return {stream, ch};
}

}  // namespace velka::testing
