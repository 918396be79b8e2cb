#pragma once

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
};

}  // namespace velka::config
