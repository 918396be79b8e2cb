/*
 * Provides the pieces for testing the proxy's agent gateway: a record store on a test NATS server,
 * a client manager that logs its calls, a shared test CA and a simulated agent. The agent
 * registers first, which gives it its ID, certificates and the proxy's public key; it then opens a
 * stream with the certificate and runs the signed handshake on it. Calls to the gateway have
 * deadlines of 30 or 60 seconds, so a silent server fails a test instead of hanging it.
 */
#include "proxy/testing/agent_gateway.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "proxy/server/grpc/certificates.h"
#include "proxy/storage/storage.h"
#include "proxy/testing/raw_bucket.h"
#include "shared/base/json.h"
#include "shared/crypto/crypto.h"
#include "shared/models/dto/registration.h"

namespace velka::testing {

TestRecordStore::TestRecordStore() {
  if (!server_.Ok()) return;
  // Comes before NewStorage because the state store binds to an existing bucket. It gives tests a
  // view of the raw keys, where "||" is written as ".": "test||alice" appears as "test.alice".
  auto bucket = std::make_shared<RawBucket>(server_.Url(), "dapr-state");
  bucket_ = bucket;
  auto s = storage::NewStorage("dapr_component", {{"storeType", "jetstream"},
                                                  {"natsURL", server_.Url()},
                                                  {"bucket", "dapr-state"},
                                                  {"keyPrefix", "test||"}});
  if (!s) {
    // The ASSERT macros return from the function and cannot be used in a constructor, so the
    // failure is recorded and storage_ stays null.
    ADD_FAILURE() << "storage: " << s.error().Message();
    return;
  }
  storage_ = *s;
}

TestRecordStore::~TestRecordStore() {
  // Released explicitly so that both users of the server are let go before any member, the server
  // included, is destroyed.
  storage_.reset();
  bucket_.reset();
}

void RecordingClientManager::InitializeInformers(const std::vector<std::string>& agent_ids) {
  std::string call = "init:";
  // IDs "a" and "b" are logged as "init:a,b", an empty list as "init:". Tests must match that
  // exact text, order included.
  for (size_t i = 0; i < agent_ids.size(); ++i) call += (i ? "," : "") + agent_ids[i];
  Record(call);
}

Result<std::shared_ptr<manager::ClusterReader>> RecordingClientManager::GetSharedClient(const std::string& agent_id) {
  std::function<Result<std::shared_ptr<manager::ClusterReader>>(const std::string&)> fn;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock and called outside it, so the function may itself use this manager
    // without deadlocking on mu_. With no function set, the answer is a successful null pointer.
    fn = shared_client_;
  }
  if (!fn) return nullptr;
  return fn(agent_id);
}

void RecordingClientManager::SetSharedClient(
    std::function<Result<std::shared_ptr<manager::ClusterReader>>(const std::string&)> fn) {
  std::lock_guard lk(mu_);
  shared_client_ = std::move(fn);
}

void RecordingClientManager::Record(std::string call) {
  {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  cv_.notify_all();
}

std::vector<std::string> RecordingClientManager::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

size_t RecordingClientManager::Count(const std::string& call) const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
}

// Waits for a total, not for new calls: entries already in the log count, and if there are n of
// them it returns at once. False means the time ran out.
bool RecordingClientManager::WaitFor(const std::string& call, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call)) >= n;
  });
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once even with a zero timeout.
  // It is polled on the calling thread about every 5 ms.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

const std::string& SharedTestCA() {
  // Built on first use and then shared by the whole process, so the CA is generated once. The
  // result is the directory holding ca.crt and ca.key, not the certificate itself.
  static const std::string dir = [] {
    std::string d = MakeTempDir("velka-test-ca-");
    if (!grpcserver::generateAndSaveRootCA(d + "/ca.crt", d + "/ca.key")) ADD_FAILURE() << "test CA";
    return d;
  }();
  return dir;
}

TestAgent::TestAgent(std::string target, std::string ca_pem, std::string server_name)
    : target_(std::move(target)), ca_pem_(std::move(ca_pem)), server_name_(std::move(server_name)) {}

std::shared_ptr<grpc::Channel> TestAgent::MakeChannel(const std::string& client_cert,
                                                      const std::string& client_key) const {
  grpc::SslCredentialsOptions tls;
  // The agent trusts only this CA. If the client certificate and key are both empty, the
  // connection presents no client certificate.
  tls.pem_root_certs = ca_pem_;
  tls.pem_cert_chain = client_cert;
  tls.pem_private_key = client_key;
  grpc::ChannelArguments args;
  // The server's certificate is checked against this name instead of the host in target_, so the
  // target may be an address the certificate does not list.
  args.SetSslTargetNameOverride(server_name_);
  // 64 MiB each way; gRPC's default would refuse received messages above 4 MiB.
  args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  args.SetMaxSendMessageSize(64 * 1024 * 1024);
  // Each call gets its own connection, so a refused handshake never spoils another test call.
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  return grpc::CreateCustomChannel(target_, grpc::SslCredentials(tls), args);
}

grpc::Status TestAgent::RegisterRaw(const std::string& cid, const std::string& payload, std::string* reply_payload,
                                    const std::string& client_cert, const std::string& client_key) {
  auto stub = agent::AgentService::NewStub(MakeChannel(client_cert, client_key));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  agent::RegisterRequest req;
  req.set_cid(cid);
  req.set_payload(payload);
  agent::RegisterResponse resp;
  grpc::Status st = stub->Register(&ctx, req, &resp);
  // On failure the caller's string is left untouched, so the status has to be checked first.
  if (st.ok() && reply_payload != nullptr) *reply_payload = resp.payload();
  return st;
}

Result<TestAgent::Registration> TestAgent::Register(const std::string& cid, const std::string& proxy_public_key,
                                                    const std::string& name) {
  Registration reg;
  // One agent key serves every simulated agent: its generation is not what the tests look at.
  static const std::pair<std::string, std::string> agent_key = [] {
    auto pair = crypto::GenerateKeyPair();
    if (!pair) return std::pair<std::string, std::string>{};
    return std::pair{crypto::EncodePrivateKeyToPEM(pair->private_key), crypto::EncodePublicKeyToPEM(pair->public_key)};
  }();
  reg.agent_private_key = agent_key.first;
  reg.agent_public_key = agent_key.second;
  // The agent's public key travels inside the payload, which is encrypted for the proxy. The reply
  // must be encrypted for that key, since it is decrypted below with the matching private key.
  Json identity = {{"agent_id", ""}, {"name", name}, {"hostname", "h1"}, {"agent_public_key", reg.agent_public_key}};
  auto payload = crypto::EncryptPayload(DumpJson(identity), proxy_public_key);
  if (!payload) return Fail(payload.error());
  std::string reply;
  grpc::Status st = RegisterRaw(cid, *payload, &reply);
  // The numeric gRPC code is part of the text: PERMISSION_DENIED with message "x" gives "code 7:
  // x".
  if (!st.ok()) return Fail(Errorf("code {}: {}", static_cast<int>(st.error_code()), st.error_message()));
  auto plain = crypto::DecryptPayload(reply, reg.agent_private_key);
  if (!plain) return Fail(Wrap(plain.error(), "reply does not decrypt"));
  reg.reply_json = *plain;
  auto parsed = dto::ParseRegisterResponsePayload(*plain);
  if (!parsed) return Fail(parsed.error());
  reg.agent_id = parsed->AgentID;
  reg.status = parsed->Status;
  reg.proxy_public_key = parsed->ProxyPublicKey;
  reg.client_certificate = parsed->AgentClientCertificate;
  reg.client_private_key = parsed->AgentClientPrivateKey;
  reg.ca_certificate = parsed->ProxyCACertificate;
  return reg;
}

std::unique_ptr<TestAgent::Stream> TestAgent::Connect(const std::string& client_cert, const std::string& client_key) {
  // The context must stay at a fixed address for as long as the call uses it, hence the heap
  // object. A refused connection is not reported here: Send or Read returns false, and Finish
  // gives the reason.
  auto stream = std::make_unique<Stream>();
  stream->channel_ = MakeChannel(client_cert, client_key);
  stream->stub_ = agent::AgentService::NewStub(stream->channel_);
  stream->ctx_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  stream->rw_ = stream->stub_->BiDirectionalConnect(&stream->ctx_);
  return stream;
}

bool TestAgent::Stream::Send(const std::string& agent_id, const std::string& type, const std::string& content) {
  agent::Message msg;
  msg.set_agent_id(agent_id);
  msg.set_type(type);
  msg.set_content(content);
  return rw_->Write(msg);
}

bool TestAgent::Stream::Read(agent::Message* msg) { return rw_->Read(msg); }

grpc::Status TestAgent::Stream::Finish() {
  // Closing the sending side tells the server that no more is coming. Remaining messages are read
  // off before Finish, which may otherwise not complete; the wait lasts until the server ends the
  // stream or the deadline passes.
  rw_->WritesDone();
  agent::Message drain;
  while (rw_->Read(&drain)) {
  }
  return rw_->Finish();
}

// Both sides prove they hold their keys. The proxy sends a signed challenge, the agent signs it
// and adds a signed challenge of its own, and the proxy must return that one with its signature.
// The registration must come from this proxy, because its public key checks both proxy signatures.
Status TestAgent::Handshake(Stream& stream, const Registration& reg) {
  if (!stream.Send(reg.agent_id, "hello", "")) return Fail("first message not sent");
  agent::Message challenge;
  if (!stream.Read(&challenge)) return Fail("no proxy challenge");
  if (challenge.type() != "proxy_challenge") return Fail("unexpected " + challenge.type());
  // The content is "challenge:signature", split at the first colon.
  auto colon = challenge.content().find(':');
  if (colon == std::string::npos) return Fail("challenge without signature");
  std::string c = challenge.content().substr(0, colon);
  if (!crypto::VerifySignature(c, challenge.content().substr(colon + 1), reg.proxy_public_key)) {
    return Fail("proxy challenge signature does not verify");
  }
  // The time in nanoseconds makes the challenge differ between handshakes, so an old reply does
  // not match. It contains no colon, which the split of the response below relies on.
  const std::string a = "agent_challenge_" + std::to_string(Time::Now().UnixNano());
  auto sc = crypto::SignMessage(c, reg.agent_private_key);
  auto sa = crypto::SignMessage(a, reg.agent_private_key);
  if (!sc || !sa) return Fail("signing failed");
  // Four fields in fixed order: the proxy's challenge, its signature, the agent's challenge, its
  // signature. The agent ID was given in the first message and is left empty here.
  if (!stream.Send("", "agent_challenge", c + ":" + *sc + ":" + a + ":" + *sa)) return Fail("answer not sent");
  agent::Message response;
  if (!stream.Read(&response)) return Fail("no challenge response");
  if (response.type() != "proxy_challenge_response") return Fail("unexpected " + response.type());
  colon = response.content().find(':');
  if (colon == std::string::npos || response.content().substr(0, colon) != a) return Fail("wrong echoed challenge");
  if (!crypto::VerifySignature(a, response.content().substr(colon + 1), reg.proxy_public_key)) {
    return Fail("proxy response signature does not verify");
  }
  return Ok();
}

grpc::Status TestAgent::StreamMessages(const std::string& client_cert, const std::string& client_key) {
  auto stub = agent::AgentService::NewStub(MakeChannel(client_cert, client_key));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto rw = stub->StreamMessages(&ctx);
  // Sends no message at all: the sending side is closed at once, whatever arrives is discarded,
  // and only the final status matters to the caller.
  rw->WritesDone();
  agent::TransportMessage m;
  while (rw->Read(&m)) {
  }
  return rw->Finish();
}

}  // namespace velka::testing
