#include "proxy/server/grpc/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include "proxy/events/broker.h"
#include "proxy/manager/manager.h"
#include "proxy/repository/repository.h"
#include "proxy/server/grpc/certificates.h"
#include "proxy/testing/agent_gateway.h"
#include "shared/base/json.h"
#include "shared/crypto/crypto.h"
#include "shared/metrics/otel.h"
#include "shared/testing/log_capture.h"

namespace velka::grpcserver {
namespace {

using models::AgentInfo;
using testing::RecordingClientManager;
using testing::TestAgent;
using testing::TestRecordStore;
using testing::WaitUntil;

constexpr const char* kServerName = "proxy.test";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The CA, made once for the program (a 4096-bit key takes a while); each test copies it.
const std::string& SharedCertDir() {
  static const std::string dir = [] {
    std::string d = testing::MakeTempDir("velka-grpc-ca-") + "/certs";
    EXPECT_TRUE(CreatePrivateDirectories(d));
    std::filesystem::copy_file(testing::SharedTestCA() + "/ca.crt", d + "/ca.crt");
    std::filesystem::copy_file(testing::SharedTestCA() + "/ca.key", d + "/ca.key");
    EXPECT_TRUE(generateAndSaveServerCert(d + "/server.crt", d + "/server.key", d + "/ca.crt", d + "/ca.key",
                                          kServerName));
    return d;
  }();
  return dir;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"PROXY_CA_CERT_PATH", "PROXY_CA_KEY_PATH", "PROXY_CERT_PATH", "PROXY_KEY_PATH"}) {
      ::unsetenv(v);
    }
    ASSERT_TRUE(store_.Ok());
    base_dir_ = testing::MakeTempDir("velka-grpc-");
    std::filesystem::copy(SharedCertDir(), base_dir_ + "/certs");
    clients_ = std::make_shared<RecordingClientManager>();
    manager_ = manager::NewManager(store_.Storage(), config::ProxyConfig{}, nullptr,
                                   [this](auto, auto, auto) { return clients_; });
  }

  void TearDown() override {
    StopServer();
    manager_->Stop(Context::Background());
    testing::RemoveTree(base_dir_);
  }

  GRPCServerOptions Options() {
    GRPCServerOptions options;
    options.cert_dns_name = kServerName;
    options.listen_host = "127.0.0.1";
    options.monitor.interval = std::chrono::milliseconds(20);
    options.monitor.now = [this] { return Time::Now().Add(std::chrono::seconds(clock_offset_s_.load())); };
    options.monitor.after_check = [this] { checks_.fetch_add(1); };
    return options;
  }

  Status StartServer(std::string env = "production", std::optional<GRPCServerOptions> options = std::nullopt,
                     std::string port = "0") {
    server_ = NewGRPCServer(port, manager_, env, base_dir_, options ? *options : Options());
    start_result_.reset();
    serve_ = std::jthread([this] { start_result_ = server_->Start(); });
    if (!server_->WaitServing()) {
      serve_.join();
      return *start_result_;
    }
    agent_ = std::make_unique<TestAgent>("127.0.0.1:" + std::to_string(server_->Port()),
                                         ReadAll(base_dir_ + "/certs/ca.crt"), kServerName);
    return Ok();
  }

  void StopServer() {
    if (server_) server_->Stop();
    if (serve_.joinable()) serve_.join();
    if (start_result_) {
      EXPECT_TRUE(*start_result_);
    }
    server_.reset();
  }

  // What the registration-key endpoint does: a proxy key pair stored as credentials under its
  // key id, and its public key in the user's record.
  std::pair<std::string, std::string> Provision(const std::string& user) {
    auto pair = crypto::GenerateKeyPair();
    EXPECT_TRUE(pair);
    models::AgentCredentials creds;
    creds.PublicKey = crypto::EncodePublicKeyToPEM(pair->public_key);
    creds.PrivateKey = crypto::EncodePrivateKeyToPEM(pair->private_key);
    EXPECT_TRUE(manager_->SaveAgentCredentials(creds));
    storage::Record rec;
    rec.ID = user;
    rec.Type = std::string(storage::RecordTypeUserData);
    rec.Data = storage::RecordData::Of(models::UserData{user, creds.PublicKey});
    EXPECT_TRUE(manager_->GetCollection(repository::UserDataRecords)->Set(rec));
    return {creds.ID, creds.PublicKey};
  }

  std::string UserKey(const std::string& user) {
    auto rec = manager_->GetCollection(repository::UserDataRecords)->Get(user);
    EXPECT_TRUE(rec);
    auto data = rec->Data.As<models::UserData>();
    return data ? data->AgentPublicKey : "<none>";
  }

  std::string StatusOf(const std::string& id) {
    auto agent = manager_->GetAgent(id);
    return agent ? agent->Status : "<gone>";
  }

  TestAgent::Registration RegisterAgent(const std::string& user = "alice", const std::string& name = "agent-one") {
    auto [cid, pub] = Provision(user);
    auto reg = agent_->Register(cid, pub, name);
    EXPECT_TRUE(reg) << reg.error().Message();
    return reg ? *reg : TestAgent::Registration{};
  }

  // A registered agent with its stream through the handshake.
  std::unique_ptr<TestAgent::Stream> ConnectAgent(const TestAgent::Registration& reg) {
    auto stream = agent_->Connect(reg.client_certificate, reg.client_private_key);
    auto st = agent_->Handshake(*stream, reg);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(reg.agent_id) == "Connected"; }));
    return stream;
  }

  // Waits for a few monitor checks that started after this call.
  bool WaitChecks(int n = 3) {
    const int start = checks_.load();
    return WaitUntil([&] { return checks_.load() >= start + n; });
  }

  TestRecordStore store_;
  std::string base_dir_;
  std::shared_ptr<RecordingClientManager> clients_;
  std::shared_ptr<manager::Manager> manager_;
  std::unique_ptr<GRPCServer> server_;
  std::optional<Status> start_result_;
  std::jthread serve_;
  std::unique_ptr<TestAgent> agent_;
  std::atomic<int64_t> clock_offset_s_{0};
  std::atomic<int> checks_{0};
};

TEST_F(GatewayTest, RegistrationRoundTrip) {
  ASSERT_TRUE(StartServer());
  auto sub = manager_->GetBroker()->Subscribe({"agent_registration"});
  auto [cid, handed_out] = Provision("alice");
  auto reg = agent_->Register(cid, handed_out, "agent-one");
  ASSERT_TRUE(reg) << reg.error().Message();

  // The reply: exact keys in order.
  auto reply = ParseJson(reg->reply_json);
  ASSERT_TRUE(reply);
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "status", "proxy_public_key", "agent_client_certificate",
                                            "agent_client_private_key", "proxy_ca_certificate"}));
  EXPECT_EQ(reg->status, "Pending");
  EXPECT_EQ(reg->agent_id.size(), 36u);
  EXPECT_EQ(reg->ca_certificate, ReadAll(base_dir_ + "/certs/ca.crt"));
  EXPECT_TRUE(reg->client_private_key.starts_with("-----BEGIN PRIVATE KEY-----"));

  // The records.
  auto agent = manager_->GetAgent(reg->agent_id);
  ASSERT_TRUE(agent) << agent.error().Message();
  EXPECT_EQ(agent->Name, "agent-one");
  EXPECT_EQ(agent->Status, "Pending");
  EXPECT_TRUE(agent->Registered);
  EXPECT_EQ(agent->Cid, cid);
  EXPECT_EQ(agent->CredentialsID, cid);
  EXPECT_TRUE(agent->LastHeartbeat.IsZero());
  ASSERT_TRUE(agent->Credentials);
  EXPECT_EQ(agent->Credentials->ID, cid);
  EXPECT_EQ(agent->Credentials->AgentPublicKey, reg->agent_public_key);
  EXPECT_NE(agent->Credentials->PublicKey, handed_out);
  EXPECT_EQ(agent->Credentials->PublicKey, reg->proxy_public_key);
  EXPECT_TRUE(crypto::VerifyKeyPair(agent->Credentials->PublicKey, agent->Credentials->PrivateKey));
  EXPECT_EQ(UserKey("alice"), "");

  // The event.
  auto event = sub->Ch.Pop(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)).first);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Type, "agent_registration");
  EXPECT_EQ(event->Action, "updated");
  EXPECT_EQ(DumpJson(*event->Data),
            R"({"publicKey":"","cid":")" + cid + R"(","agentId":")" + reg->agent_id + R"("})");

  // The handed-out key is used up: the same payload key no longer decrypts.
  auto again = agent_->Register(cid, handed_out, "agent-two");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("code 2: failed to get payload: failed to decrypt payload: "))
      << again.error().Message();
  EXPECT_EQ(manager_->GetAllAgents().size(), 1u);
}

TEST_F(GatewayTest, RegistrationErrors) {
  ASSERT_TRUE(StartServer());
  auto [cid, pub] = Provision("bob");
  std::string reply;
  auto st = agent_->RegisterRaw(cid, "", &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "request payload cannot be empty");

  st = agent_->RegisterRaw("0123", "payload", &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(),
            "failed to get payload: failed to find credentials for public key: credentials not found: record not "
            "found: 0123");

  auto other = crypto::GenerateKeyPair();
  ASSERT_TRUE(other);
  auto foreign = crypto::EncryptPayload(R"({"name":"x"})", crypto::EncodePublicKeyToPEM(other->public_key));
  ASSERT_TRUE(foreign);
  st = agent_->RegisterRaw(cid, *foreign, &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(st.error_message().starts_with("failed to get payload: failed to decrypt payload: ")) << st.error_message();
  EXPECT_TRUE(manager_->GetAllAgents().empty());
  EXPECT_EQ(UserKey("bob"), pub);

  // The test-agent key id means nothing outside development.
  st = agent_->RegisterRaw("test-cid", R"({"name":"t"})", &reply);
  EXPECT_EQ(st.error_message(),
            "failed to get payload: failed to find credentials for public key: credentials not found: record not "
            "found: test-cid");
}

TEST_F(GatewayTest, BadAgentPublicKeyIsRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(StartServer());
  auto [cid, pub] = Provision("carol");
  auto payload = crypto::EncryptPayload(R"({"name":"x","agent_public_key":"bm90IGEga2V5"})", pub);
  ASSERT_TRUE(payload);
  std::string reply;
  auto st = agent_->RegisterRaw(cid, *payload, &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(st.error_message().starts_with("failed to prepare agent: invalid agent public key: "))
      << st.error_message();
  EXPECT_TRUE(manager_->GetAllAgents().empty());
  EXPECT_EQ(UserKey("carol"), pub);
  auto creds = manager_->GetAgentCredentials(cid);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->PublicKey, pub);
  EXPECT_EQ(creds->AgentPublicKey, "");

  // The key still serves a proper registration.
  auto reg = agent_->Register(cid, pub, "fixed");
  ASSERT_TRUE(reg) << reg.error().Message();
}

TEST_F(GatewayTest, AnInvalidCidIsRefusedBeforeTheStoreIsAsked) {
  ASSERT_TRUE(StartServer());
  auto [cid, pub] = Provision("erin");
  struct Case {
    std::string cid;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Longer than the store's subjects may be: the server would close the store's connection.
      {std::string(5000, 'c'), "invalid cid: 5000 bytes, longer than 256"},
      {std::string(kMaxCidLength + 1, 'c'), "invalid cid: 257 bytes, longer than 256"},
      {"", "invalid cid: empty"},
      {"a*", R"(invalid cid: character "*" is not allowed)"},
      {"a.>", R"(invalid cid: character ">" is not allowed)"},
      {"a b", R"(invalid cid: character " " is not allowed)"},
      {"a||b", R"(invalid cid: character "|" is not allowed)"},
      {"a..b", "invalid cid: empty token (\"..\")"},
  };
  velka::testing::LogCapture log("info");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cid.substr(0, 20));
    std::string reply;
    auto st = agent_->RegisterRaw(c.cid, "payload", &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), c.want);
  }
  EXPECT_TRUE(log.Entries("Attempting to decrypt payload using public key in payload").empty()) << log.Text();

  // The store is as usable as before: the handed-out key still registers an agent.
  auto reg = agent_->Register(cid, pub, "after-refusals");
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(manager_->GetAllAgents().size(), 1u);
}

TEST_F(GatewayTest, ConcurrentRegistrationsOfOneCidAreSerialised) {
  ASSERT_TRUE(StartServer());
  auto [cid, pub] = Provision("dave");
  std::vector<Result<TestAgent::Registration>> results(4, Fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = agent_->Register(cid, pub, "agent-" + std::to_string(i)); });
    }
  }
  int ok = 0;
  for (const auto& r : results) {
    if (r) {
      ++ok;
    } else {
      EXPECT_TRUE(r.error().Message().starts_with("code 2: failed to get payload: failed to decrypt payload: "))
          << r.error().Message();
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(manager_->GetAllAgents().size(), 1u);
}

// Threads of this process that gRPC runs its synchronous calls (registration) on.
size_t SyncServerThreads() {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::ifstream(task.path() / "comm") >> name;
    n += name.starts_with("grpcpp_sync_ser") ? 1 : 0;
  }
  return n;
}

TEST_F(GatewayTest, RegistrationsThatCameTogetherLeaveOneIdleThread) {
  ASSERT_TRUE(StartServer());
  std::vector<std::pair<std::string, std::string>> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(Provision("erin-" + std::to_string(i)));
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < keys.size(); ++i) {
      threads.emplace_back([&, i] {
        if (agent_->Register(keys[i].first, keys[i].second, "agent-" + std::to_string(i))) ok.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(ok.load(), 4);
  // The pool grew for them; once its threads have waited a round without a call, one stays.
  EXPECT_TRUE(WaitUntil([] { return SyncServerThreads() <= 1; }, std::chrono::seconds(60)))
      << SyncServerThreads() << " threads";
  EXPECT_EQ(SyncServerThreads(), 1u);
}

TEST_F(GatewayTest, TestAgentRegistersWithPlainJsonOnlyInDevelopment) {
  auto options = Options();
  options.test_agent_cid = "test-cid";
  ASSERT_TRUE(StartServer("development", options));
  auto pair = crypto::GenerateKeyPair();
  ASSERT_TRUE(pair);
  const std::string agent_pub = crypto::EncodePublicKeyToPEM(pair->public_key);
  Json identity = {{"name", "tester"}, {"agent_public_key", agent_pub}};
  std::string reply;
  auto st = agent_->RegisterRaw("test-cid", DumpJson(identity), &reply);
  ASSERT_TRUE(st.ok()) << st.error_message();
  auto plain = crypto::DecryptPayload(reply, crypto::EncodePrivateKeyToPEM(pair->private_key));
  ASSERT_TRUE(plain);
  auto parsed = ParseJson(*plain);
  ASSERT_TRUE(parsed);
  auto agent = manager_->GetAgent((*parsed)["agent_id"].get<std::string>());
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->Cid, "test-cid");
  ASSERT_TRUE(agent->Credentials);
  EXPECT_NE(agent->CredentialsID, "test-cid");

  st = agent_->RegisterRaw("test-cid", "{not json", &reply);
  EXPECT_TRUE(st.error_message().starts_with("failed to get payload: failed to parse unencrypted payload: "));
}

TEST_F(GatewayTest, CertificateChecks) {
  ASSERT_TRUE(StartServer());
  auto reg = RegisterAgent();

  // No client certificate: the stream is refused before the session.
  auto stream = agent_->Connect("", "");
  auto st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(),
            "mTLS: client certificate not provided or not verified for method /agent.AgentService/BiDirectionalConnect");

  // StreamMessages, with or without a certificate.
  for (bool with_cert : {false, true}) {
    st = with_cert ? agent_->StreamMessages(reg.client_certificate, reg.client_private_key)
                   : agent_->StreamMessages("", "");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(),
              "mTLS: method /agent.AgentService/StreamMessages requires client certificate and is not recognized as "
              "a public or authenticated stream");
  }

  // A certificate of another CA fails the TLS handshake, for Register too.
  const std::string other = testing::MakeTempDir("velka-other-ca-");
  ASSERT_TRUE(generateAndSaveRootCA(other + "/ca.crt", other + "/ca.key"));
  auto foreign = issueAgentClientCertificate(other + "/ca.crt", other + "/ca.key", reg.agent_id, "x");
  ASSERT_TRUE(foreign);
  std::string reply;
  st = agent_->RegisterRaw("cid", "payload", &reply, foreign->certificate_pem, foreign->private_key_pem);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  auto refused = agent_->Connect(foreign->certificate_pem, foreign->private_key_pem);
  EXPECT_EQ(refused->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  testing::RemoveTree(other);
  EXPECT_EQ(StatusOf(reg.agent_id), "Pending");
}

TEST_F(GatewayTest, HandshakeHeartbeatsAndStreamEnd) {
  ASSERT_TRUE(StartServer());
  auto reg = RegisterAgent();
  auto stream = ConnectAgent(reg);
  const std::string id = reg.agent_id;
  ASSERT_NE(manager_->GetAgentChannel(id), nullptr);

  auto heartbeat_then = [&](const std::string& content, const std::string& status, const std::string& version) {
    ASSERT_TRUE(stream->Send("", "heartbeat", content));
    EXPECT_TRUE(WaitUntil([&] {
      auto a = manager_->GetAgent(id);
      return a && a->Status == status && a->Version == version;
    })) << content;
  };
  heartbeat_then("Heartbeat:healthy:1.2.3", "Active", "1.2.3");
  ASSERT_TRUE(stream->Send("", "other", "{}"));  // passed over
  heartbeat_then("Heartbeat:healthy:v:2", "Active", "v:2");
  heartbeat_then("Heartbeat:degraded:1.0", "Unhealthy", "1.0");
  EXPECT_EQ(clients_->Count("connected:" + id), 1u);  // two healthy heartbeats in a row: one call
  heartbeat_then("Heartbeat:healthy:", "Active", "unknown");
  EXPECT_EQ(clients_->Count("connected:" + id), 2u);
  heartbeat_then("heartbeat:healthy", "Unhealthy", "unknown");
  heartbeat_then("Heartbeat", "Unhealthy", "unknown");
  EXPECT_FALSE(manager_->GetAgent(id)->LastHeartbeat.IsZero());

  // The agent ends its stream: the agent is taken out of service.
  auto st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "channel closed");
  EXPECT_TRUE(clients_->WaitFor("remove:" + id));
  EXPECT_EQ(clients_->Count("disconnected:" + id), 1u);
  EXPECT_EQ(StatusOf(id), "Disconnected");
  EXPECT_EQ(manager_->GetAgentChannel(id), nullptr);
}

TEST_F(GatewayTest, HandshakeRefusals) {
  ASSERT_TRUE(StartServer());
  auto reg = RegisterAgent();
  struct Case {
    std::string name;
    std::string first_agent_id;
    std::function<std::pair<std::string, std::string>(const std::string& c)> answer;  // type, content
    std::string want;
    std::string certificate_ou;  // the stream's client certificate is issued to it; empty: the agent's own
  };
  auto sign = [&](const std::string& m) { return *crypto::SignMessage(m, reg.agent_private_key); };
  const std::vector<Case> cases = {
      {"no agent id", "", nullptr, "no agent ID provided"},
      {"unknown agent", "nobody", nullptr, "agent not found", "nobody"},
      {"wrong type", reg.agent_id, [](const std::string&) { return std::pair{std::string("heartbeat"), std::string("x")}; },
       "expected agent challenge, got heartbeat"},
      {"three parts", reg.agent_id,
       [&](const std::string& c) { return std::pair{std::string("agent_challenge"), c + ":" + sign(c) + ":a"}; },
       "invalid challenge format"},
      {"five parts", reg.agent_id,
       [&](const std::string& c) {
         return std::pair{std::string("agent_challenge"), c + ":" + sign(c) + ":a:" + sign("a") + ":x"};
       },
       "invalid challenge format"},
      {"changed nonce", reg.agent_id,
       [&](const std::string& c) {
         std::string n = c + "1";
         return std::pair{std::string("agent_challenge"), n + ":" + sign(n) + ":a:" + sign("a")};
       },
       "challenge nonce mismatch"},
      {"bad signature", reg.agent_id,
       [&](const std::string& c) { return std::pair{std::string("agent_challenge"), c + ":" + sign("x") + ":a:" + sign("a")}; },
       "invalid agent signature"},
      {"bad challenge signature", reg.agent_id,
       [&](const std::string& c) { return std::pair{std::string("agent_challenge"), c + ":" + sign(c) + ":a:" + sign("b")}; },
       "invalid agent challenge signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestAgent::Stream> stream;
    if (c.certificate_ou.empty()) {
      stream = agent_->Connect(reg.client_certificate, reg.client_private_key);
    } else {
      auto cert = issueAgentClientCertificate(base_dir_ + "/certs/ca.crt", base_dir_ + "/certs/ca.key",
                                              c.certificate_ou, "x");
      ASSERT_TRUE(cert) << cert.error().Message();
      stream = agent_->Connect(cert->certificate_pem, cert->private_key_pem);
    }
    ASSERT_TRUE(stream->Send(c.first_agent_id, "hello", ""));
    if (c.answer) {
      agent::Message challenge;
      ASSERT_TRUE(stream->Read(&challenge));
      ASSERT_EQ(challenge.type(), "proxy_challenge");
      EXPECT_EQ(challenge.agent_id(), reg.agent_id);
      const std::string nonce = challenge.content().substr(0, challenge.content().find(':'));
      EXPECT_TRUE(nonce.starts_with("proxy_challenge_"));
      auto [type, content] = c.answer(nonce);
      ASSERT_TRUE(stream->Send("", type, content));
    }
    auto st = stream->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), c.want);
  }
  EXPECT_EQ(StatusOf(reg.agent_id), "Pending");
  EXPECT_EQ(manager_->GetAgentChannel(reg.agent_id), nullptr);
  EXPECT_TRUE(clients_->Calls().empty());
}

TEST_F(GatewayTest, AStreamIsAcceptedOnlyWithTheCertificateOfTheAgentItNames) {
  ASSERT_TRUE(StartServer());
  auto a = RegisterAgent("alice", "agent-a");
  auto b = RegisterAgent("bob", "agent-b");
  testing::LogCapture log("info");

  // A's certificate on a stream that names B and answers the challenge with B's key.
  auto stream = agent_->Connect(a.client_certificate, a.client_private_key);
  EXPECT_FALSE(agent_->Handshake(*stream, b));
  auto st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "mTLS: client certificate was not issued to the agent named on the stream");
  EXPECT_EQ(StatusOf(b.agent_id), "Pending");
  EXPECT_EQ(manager_->GetAgentChannel(b.agent_id), nullptr);
  auto refused = log.Entries("Connection rejected: Client certificate was not issued to this agent");
  ASSERT_EQ(refused.size(), 1u) << log.Text();
  EXPECT_EQ(refused[0]["agentID"], b.agent_id);
  EXPECT_EQ(refused[0]["certificateOU"], Json::array({a.agent_id}));

  // Each agent with its own certificate is accepted.
  auto stream_a = ConnectAgent(a);
  auto stream_b = ConnectAgent(b);
  EXPECT_NE(manager_->GetAgentChannel(a.agent_id), manager_->GetAgentChannel(b.agent_id));

  // Every session line names the stream it serves; the three streams are told apart.
  auto connected = log.Entries("Agent connected, channel is set");
  ASSERT_EQ(connected.size(), 2u) << log.Text();
  ASSERT_TRUE(refused[0]["gid"].is_number_integer()) << log.Text();
  std::set<long> gids = {refused[0]["gid"].get<long>(), connected[0]["gid"].get<long>(),
                         connected[1]["gid"].get<long>()};
  EXPECT_EQ(gids.size(), 3u) << log.Text();
}

TEST_F(GatewayTest, AStreamWithoutAFirstMessageEndsAtItsDeadline) {
  auto options = Options();
  options.first_message_timeout = std::chrono::milliseconds(300);
  ASSERT_TRUE(StartServer("production", options));
  auto reg = RegisterAgent();
  testing::LogCapture log("info");

  auto silent = agent_->Connect(reg.client_certificate, reg.client_private_key);
  agent::Message msg;
  EXPECT_FALSE(silent->Read(&msg));
  auto st = silent->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(st.error_message(), "first message not received within 300ms");
  auto lines = log.Entries("Connection rejected: No initial message in time");
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_EQ(lines[0]["timeout"], "300ms");
  EXPECT_EQ(StatusOf(reg.agent_id), "Pending");

  // The deadline is for the first message only: a connected agent may stay silent.
  auto stream = ConnectAgent(reg);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(stream->Send("", "heartbeat", "Heartbeat:healthy:1"));
  EXPECT_TRUE(WaitUntil([&] { return StatusOf(reg.agent_id) == "Active"; }));
}

TEST_F(GatewayTest, AConnectionThatNeverCompletesItsHandshakeIsClosed) {
  auto options = Options();
  options.handshake_timeout = std::chrono::milliseconds(300);
  ASSERT_TRUE(StartServer("production", options));
  struct Case {
    std::string name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"nothing sent", ""},
      {"half a TLS record", std::string("\x16\x03\x01\x02\x00\x01\x00", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
    }
    // Only a bound for the test: gRPC's own default would keep the connection for two minutes.
    timeval wait{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const int err = errno;
    EXPECT_TRUE(n == 0 || (n < 0 && err == ECONNRESET)) << "recv " << n << " errno " << err;
    ::close(fd);
  }
  // A proper client still gets through.
  RegisterAgent();
}

TEST_F(GatewayTest, ASecondServerCannotListenOnTheSamePort) {
  ASSERT_TRUE(StartServer());
  const std::string port = std::to_string(server_->Port());
  auto second = NewGRPCServer(port, manager_, "production", base_dir_, Options());
  std::optional<Status> st;
  std::jthread serve([&] { st = second->Start(); });
  EXPECT_FALSE(second->WaitServing()) << "a second server listens on port " << port;
  second->Stop();
  serve.join();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(*st);
  EXPECT_TRUE(st->error().Message().starts_with("failed to listen on port " + port + ": ")) << st->error().Message();
  second.reset();
  RegisterAgent();  // the first one still serves
}

TEST_F(GatewayTest, ANewerStreamReplacesTheChannel) {
  ASSERT_TRUE(StartServer());
  auto reg = RegisterAgent();
  auto first = ConnectAgent(reg);
  auto first_channel = manager_->GetAgentChannel(reg.agent_id);
  ASSERT_TRUE(first->Send("", "heartbeat", "Heartbeat:healthy:1"));
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(reg.agent_id) == "Active"; }));

  auto second = agent_->Connect(reg.client_certificate, reg.client_private_key);
  ASSERT_TRUE(agent_->Handshake(*second, reg));
  // The agent's side of the handshake may end before the server has taken the new channel.
  ASSERT_TRUE(WaitUntil([&] { return manager_->GetAgentChannel(reg.agent_id) != first_channel; }));
  // The first stream ends; its clean-up finds the newer channel and changes nothing else.
  auto st = first->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "channel closed");
  EXPECT_TRUE(WaitUntil([&] { return StatusOf(reg.agent_id) == "Connected"; }));
  auto current = manager_->GetAgentChannel(reg.agent_id);
  ASSERT_NE(current, nullptr);
  EXPECT_NE(current, first_channel);
  EXPECT_EQ(clients_->Count("disconnected:" + reg.agent_id), 0u);

  // The new stream works.
  ASSERT_TRUE(second->Send("", "heartbeat", "Heartbeat:healthy:2"));
  ASSERT_TRUE(WaitUntil([&] { return manager_->GetAgent(reg.agent_id)->Version == "2"; }));
  EXPECT_EQ(clients_->Count("disconnected:" + reg.agent_id), 0u);
}

TEST_F(GatewayTest, MonitorDemotesThenDisconnectsASilentAgent) {
  ASSERT_TRUE(StartServer());
  auto reg = RegisterAgent();
  auto stream = ConnectAgent(reg);
  ASSERT_TRUE(stream->Send("", "heartbeat", "Heartbeat:healthy:1"));
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(reg.agent_id) == "Active"; }));

  clock_offset_s_ = 70;
  EXPECT_TRUE(WaitUntil([&] { return StatusOf(reg.agent_id) == "Pending"; }));
  EXPECT_NE(manager_->GetAgentChannel(reg.agent_id), nullptr);

  // A healthy heartbeat after "Pending" rebuilds the client stack again.
  clock_offset_s_ = 0;
  ASSERT_TRUE(stream->Send("", "heartbeat", "Heartbeat:healthy:1"));
  ASSERT_TRUE(clients_->WaitFor("connected:" + reg.agent_id, 2));

  clock_offset_s_ = 130;
  auto st = stream->Finish();
  EXPECT_EQ(st.error_message(), "channel closed");
  EXPECT_TRUE(clients_->WaitFor("remove:" + reg.agent_id));
  EXPECT_EQ(clients_->Count("disconnected:" + reg.agent_id), 1u);
  EXPECT_EQ(StatusOf(reg.agent_id), "Disconnected");
  EXPECT_EQ(manager_->GetAgentChannel(reg.agent_id), nullptr);
}

TEST_F(GatewayTest, MonitorJudgesAReconnectedAgentFromItsNewStream) {
  ASSERT_TRUE(StartServer());
  auto reg = RegisterAgent();
  // The agent was last heard of long ago, before its current stream.
  auto stored = manager_->GetAgent(reg.agent_id);
  ASSERT_TRUE(stored);
  stored->LastHeartbeat = Time::Now().Add(-std::chrono::minutes(10));
  stored->Status = "Active";
  ASSERT_TRUE(manager_->UpdateAgent(*stored));
  auto stream = ConnectAgent(reg);
  ASSERT_TRUE(WaitChecks());
  EXPECT_EQ(StatusOf(reg.agent_id), "Connected");
  EXPECT_NE(manager_->GetAgentChannel(reg.agent_id), nullptr);

  // Its new stream's own time runs out like a heartbeat's.
  clock_offset_s_ = 130;
  EXPECT_EQ(stream->Finish().error_message(), "channel closed");
  EXPECT_TRUE(WaitUntil([&] { return StatusOf(reg.agent_id) == "Disconnected"; }));
}

TEST_F(GatewayTest, MonitorLeavesAgentsWithoutHeartbeatAlone) {
  ASSERT_TRUE(StartServer());
  auto reg = RegisterAgent();
  auto stream = ConnectAgent(reg);
  clock_offset_s_ = 100000;
  ASSERT_TRUE(WaitChecks());
  EXPECT_EQ(StatusOf(reg.agent_id), "Connected");
  EXPECT_NE(manager_->GetAgentChannel(reg.agent_id), nullptr);
}

TEST_F(GatewayTest, RemovingAConnectedAgentEndsItsStream) {
  ASSERT_TRUE(StartServer());
  auto reg = RegisterAgent();
  auto stream = ConnectAgent(reg);
  ASSERT_TRUE(manager_->RemoveAgent(reg.agent_id));
  auto st = stream->Finish();
  EXPECT_EQ(st.error_message(), "channel closed");
  EXPECT_TRUE(clients_->WaitFor("remove:" + reg.agent_id));
  EXPECT_EQ(clients_->Count("disconnected:" + reg.agent_id), 1u);
  EXPECT_EQ(StatusOf(reg.agent_id), "<gone>");  // no status write brought it back
}

TEST_F(GatewayTest, MessagesUpTo32MiB) {
  ASSERT_TRUE(StartServer());
  auto [cid, pub] = Provision("erin");
  std::string reply;
  auto st = agent_->RegisterRaw(cid, std::string(5 << 20, 'A'), &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);  // reached the handler
  st = agent_->RegisterRaw(cid, std::string((32 << 20) + 1024, 'A'), &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(GatewayTest, CallDurationsGoToTheMeterProvider) {
  // The provider is process-wide and never shut down, so its registry lives as long, and a
  // repeated run of this test finds the calls of the runs before: only the new ones count.
  static auto* registry = new prometheus::Registry();
  ASSERT_TRUE(metrics::SetupPrometheusProvider(*registry));
  auto calls = [] {
    std::map<std::string, double> counts;
    for (const auto& family : registry->Collect()) {
      if (family.name != "rpc_server_duration_milliseconds") continue;
      for (const auto& metric : family.metric) {
        std::string key;
        for (const auto& label : metric.label) {
          if (label.name == "rpc_method" || label.name == "rpc_grpc_status_code") key += label.name + "=" + label.value + ";";
        }
        counts[key] += static_cast<double>(metric.histogram.sample_count);
      }
    }
    return counts;
  };
  auto before = calls();
  ASSERT_TRUE(StartServer());
  std::string reply;
  EXPECT_FALSE(agent_->RegisterRaw("nobody", "x", &reply).ok());
  EXPECT_EQ(agent_->StreamMessages("", "").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  StopServer();
  auto after = calls();
  const std::string registered = "rpc_grpc_status_code=2;rpc_method=Register;";
  const std::string streamed = "rpc_grpc_status_code=16;rpc_method=StreamMessages;";
  EXPECT_EQ(after[registered] - before[registered], 1);
  EXPECT_EQ(after[streamed] - before[streamed], 1);
}

TEST_F(GatewayTest, StopEndsOpenStreams) {
  ASSERT_TRUE(StartServer());
  auto reg = RegisterAgent();
  auto stream = ConnectAgent(reg);
  StopServer();
  agent::Message msg;
  EXPECT_FALSE(stream->Read(&msg));
  EXPECT_FALSE(stream->Finish().ok());
  EXPECT_EQ(StatusOf(reg.agent_id), "Disconnected");
}

TEST_F(GatewayTest, APortInUseFailsBeforeAnyStatusChange) {
  AgentInfo agent;
  agent.Status = "Active";
  ASSERT_TRUE(manager_->AddAgent(agent));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  auto st = StartServer("production", std::nullopt, port);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to listen on port " + port + ": ")) << st.error().Message();
  EXPECT_EQ(StatusOf(agent.AgentID), "Active");
  start_result_.reset();
  ::close(fd);
}

// ---- start-up ----

class StartTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    testing::RemoveTree(base_dir_ + "/certs");
  }
};

TEST_F(StartTest, MakesTheCertificateFilesOnceAndMarksAgentsDisconnected) {
  AgentInfo agent;
  agent.Status = "Active";
  ASSERT_TRUE(manager_->AddAgent(agent));
  ASSERT_TRUE(StartServer());
  EXPECT_EQ(StatusOf(agent.AgentID), "Disconnected");
  const std::string certs = base_dir_ + "/certs";
  EXPECT_EQ(ModeOf(certs), 0700u);
  EXPECT_EQ(ModeOf(certs + "/ca.key"), 0600u);
  EXPECT_EQ(ModeOf(certs + "/server.key"), 0600u);
  std::map<std::string, std::string> files;
  for (const char* f : {"ca.crt", "ca.key", "server.crt", "server.key"}) files[f] = ReadAll(certs + "/" + f);
  RegisterAgent();  // the new CA serves
  StopServer();

  ASSERT_TRUE(StartServer());
  for (const auto& [f, text] : files) EXPECT_EQ(ReadAll(certs + "/" + f), text) << f;
  StopServer();

  // A lost CA key makes a new CA, and with it a new server certificate that agents trusting
  // the new CA accept.
  std::filesystem::remove(certs + "/ca.key");
  ASSERT_TRUE(StartServer());
  EXPECT_NE(ReadAll(certs + "/ca.crt"), files["ca.crt"]);
  EXPECT_NE(ReadAll(certs + "/server.crt"), files["server.crt"]);
  EXPECT_EQ(ModeOf(certs + "/ca.key"), 0600u);
  auto reg = RegisterAgent("frank");
  EXPECT_EQ(reg.ca_certificate, ReadAll(certs + "/ca.crt"));
  auto stream = ConnectAgent(reg);
}

}  // namespace
}  // namespace velka::grpcserver
