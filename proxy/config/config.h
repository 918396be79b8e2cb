#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace velka::config {

// The process configuration, read from the environment once at start and never changed.
struct ProxyConfig {
  int NatsPort = 4222;
  int NatsMonitoringPort = 0;
  std::string NatsDataDir;
  std::string StorageType;
  std::string DaprStoreName;
  std::string StateStorage;
  std::string MySQLConnString;
  std::string TableName = "k8s_proxy_state";
  std::string TablePrefix = "dapr_";
  std::string Timeout = "30s";
  std::string DaprAppID;
  std::string HTTPPort = "8080";
  std::string GRPCPort = "50051";
  std::string MetricsPort = "9091";
  std::string JWTSecret;
  std::string Env = "production";
  std::string BaseDir = "./data";
  std::string AgentVersion = "1.1.2";
  std::string GitBranch = "release-2.5.0";
  // HTTP_MAX_CONNECTIONS: open REST API connections at most; 0 leaves it to the server (half
  // the soft open-file limit, at most 10,000).
  size_t HTTPMaxConnections = 0;
  // HTTP_MAX_BODY_BYTES: the largest request body the REST API reads.
  uint64_t HTTPMaxBodyBytes = uint64_t{8} << 20;
};

// The value of an environment variable, "" when unset.
using EnvLookup = std::function<std::string(const char* name)>;
// The process environment.
std::string ProcessEnv(const char* name);

// The JWT signing secret: JWT_SECRET when not empty, else the whole file named by
// JWT_SECRET_PATH ("jwt_secret.key" when empty), byte for byte. An unreadable file gives a
// warning line on the standard text log and an empty secret.
std::string readJWTSecret(const EnvLookup& env = ProcessEnv);

// The configuration from the environment (the JWT secret included; it may be empty).
ProxyConfig LoadProxyConfig(const EnvLookup& env = ProcessEnv);

}  // namespace velka::config
