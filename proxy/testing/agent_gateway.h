#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "proto/agent.grpc.pb.h"
#include "proxy/manager/client_manager.h"
#include "proxy/storage/base/storage.h"
#include "shared/base/error.h"
#include "shared/testing/nats_test_server.h"

namespace velka::testing {

// Record storage over a real nats-server, as start-up makes it.
class TestRecordStore {
 public:
  TestRecordStore();
  ~TestRecordStore();
  bool Ok() const { return storage_ != nullptr; }
  std::shared_ptr<storage::StorageInterface> Storage() const { return storage_; }
  // The nats-server's URL, for other clients of the same server.
  std::string Url() const { return server_.Url(); }

 private:
  NatsTestServer server_;
  std::shared_ptr<void> bucket_;
  std::shared_ptr<storage::StorageInterface> storage_;
};

// A client manager that records the calls made on it.
class RecordingClientManager final : public manager::ClientManagerInterface {
 public:
  void InitializeInformers(const std::vector<std::string>& agent_ids) override;
  void SetAgentConnected(const std::string& agent_id) override { Record("connected:" + agent_id); }
  void SetAgentDisconnected(const std::string& agent_id) override { Record("disconnected:" + agent_id); }
  void RemoveClient(const std::string& agent_id) override { Record("remove:" + agent_id); }
  void StopSharedFactories() override { Record("stop"); }
  Result<std::shared_ptr<manager::ClusterReader>> GetSharedClient(const std::string& agent_id) override;

  // Answers of GetSharedClient.
  void SetSharedClient(std::function<Result<std::shared_ptr<manager::ClusterReader>>(const std::string&)> fn);

  std::vector<std::string> Calls() const;
  size_t Count(const std::string& call) const;
  // Waits until the call was made at least `n` times; false after the timeout.
  bool WaitFor(const std::string& call, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void Record(std::string call);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::function<Result<std::shared_ptr<manager::ClusterReader>>(const std::string&)> shared_client_;
};

// Waits until `cond` holds, polling; false after the timeout.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A directory holding ca.crt and ca.key of a root CA made once per test program (a 4096-bit
// key takes a while). Never removed before the program ends.
const std::string& SharedTestCA();

// The agent side of the gateway: registration and the stream, over real TLS.
class TestAgent {
 public:
  // `ca_pem` is the proxy's CA certificate; `server_name` the server certificate's DNS name.
  TestAgent(std::string target, std::string ca_pem, std::string server_name);

  // Raw Register call, with an optional client certificate.
  grpc::Status RegisterRaw(const std::string& cid, const std::string& payload, std::string* reply_payload,
                           const std::string& client_cert = "", const std::string& client_key = "");

  // What an agent keeps from its registration.
  struct Registration {
    std::string agent_private_key;  // the agent's own key text (challenge signatures)
    std::string agent_public_key;
    std::string agent_id;
    std::string status;
    std::string proxy_public_key;
    std::string client_certificate;
    std::string client_private_key;
    std::string ca_certificate;
    std::string reply_json;
  };
  // Encrypts the identity to `proxy_public_key` and registers with `cid`. A gRPC error comes
  // back as an Error with the status text.
  Result<Registration> Register(const std::string& cid, const std::string& proxy_public_key, const std::string& name);

  // One open BiDirectionalConnect stream.
  class Stream {
   public:
    bool Send(const std::string& agent_id, const std::string& type, const std::string& content);
    bool Read(agent::Message* msg);
    // Half-closes and returns the call's status.
    grpc::Status Finish();
    // Cancels the call.
    void Cancel() { ctx_.TryCancel(); }

   private:
    friend class TestAgent;
    grpc::ClientContext ctx_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<agent::AgentService::Stub> stub_;
    std::unique_ptr<grpc::ClientReaderWriter<agent::Message, agent::Message>> rw_;
  };
  std::unique_ptr<Stream> Connect(const std::string& client_cert, const std::string& client_key);
  // Runs the signature challenge; an error names the step that failed.
  Status Handshake(Stream& stream, const Registration& reg);

  // StreamMessages, opened and its status read.
  grpc::Status StreamMessages(const std::string& client_cert, const std::string& client_key);

 private:
  std::shared_ptr<grpc::Channel> MakeChannel(const std::string& client_cert, const std::string& client_key) const;
  std::string target_;
  std::string ca_pem_;
  std::string server_name_;
};

}  // namespace velka::testing
