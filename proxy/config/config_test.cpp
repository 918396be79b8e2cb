/*
 * Checks how the configuration is read, using an in-memory environment in place of the real one
 * and temporary directories for secret files. The tests cover the defaults, texts that are passed
 * on unchanged, the two kinds of number parsing, and the choice between secret variable and secret
 * file. Most give the loader a secret or a path of their own, so that a key file in the working
 * directory cannot affect them.
 */
#include "proxy/config/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace velka::config {
namespace {

// An environment made of exactly these variables.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  // The map moves into the lookup, which outlives this call. A missing name gives "", as
  // ProcessEnv does, so the code under test cannot tell unset from empty.
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velka-config-XXXXXX").string();
    // mkdtemp replaces the X characters in place and so needs a writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name, const std::string& content) const {
    const std::string p = (path_ / name).string();
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned. Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(LoadProxyConfig, DefaultsFromAnEmptyEnvironment) {
  TempDir dir;
  // The path leads to no file; without it the default jwt_secret.key in the working directory
  // could fill the secret.
  const ProxyConfig c =
      LoadProxyConfig(FakeEnv({{"JWT_SECRET_PATH", (dir.path() / "missing").string()}}));
  EXPECT_EQ(c.NatsPort, 4222);
  EXPECT_EQ(c.NatsMonitoringPort, 0);
  EXPECT_EQ(c.BaseDir, "./data");
  EXPECT_EQ(c.NatsDataDir, "./data/data/nats/proxy");
  EXPECT_EQ(c.HTTPPort, "8080");
  EXPECT_EQ(c.GRPCPort, "50051");
  EXPECT_EQ(c.MetricsPort, "9091");
  EXPECT_EQ(c.Env, "production");
  EXPECT_EQ(c.StorageType, "");
  EXPECT_EQ(c.StateStorage, "");
  EXPECT_EQ(c.DaprAppID, "");
  EXPECT_EQ(c.JWTSecret, "");
  EXPECT_EQ(c.TableName, "k8s_proxy_state");
  EXPECT_EQ(c.TablePrefix, "dapr_");
  EXPECT_EQ(c.Timeout, "30s");
  EXPECT_EQ(c.AgentVersion, "1.1.2");
  EXPECT_EQ(c.GitBranch, "release-2.5.0");
}

TEST(LoadProxyConfig, ValuesAreTakenAsTheyStand) {
  const ProxyConfig c = LoadProxyConfig(FakeEnv({
      {"HTTP_PORT", " 81"},
      {"GRPC_PORT", "grpc"},
      {"METRICS_PORT", "0"},
      {"BASE_DIR", "/srv/velka/"},
      {"STORAGE_TYPE", "Dapr"},
      {"DAPR_STORE_NAME", "store"},
      {"STATE_STORAGE", "JetStream"},
      {"MYSQL_CONNECTION_STRING", "user:pw@tcp(db)/x"},
      {"DAPR_APP_ID", "app"},
      {"ENV", "Development"},
      {"JWT_SECRET", " s "},
  }));
  EXPECT_EQ(c.HTTPPort, " 81");
  EXPECT_EQ(c.GRPCPort, "grpc");
  EXPECT_EQ(c.MetricsPort, "0");
  EXPECT_EQ(c.BaseDir, "/srv/velka/");
  // The slash at the end of BASE_DIR is kept and another is added.
  EXPECT_EQ(c.NatsDataDir, "/srv/velka//data/nats/proxy");
  EXPECT_EQ(c.StorageType, "Dapr");
  EXPECT_EQ(c.DaprStoreName, "store");
  EXPECT_EQ(c.StateStorage, "JetStream");
  EXPECT_EQ(c.MySQLConnString, "user:pw@tcp(db)/x");
  EXPECT_EQ(c.DaprAppID, "app");
  EXPECT_EQ(c.Env, "Development");
  EXPECT_EQ(c.JWTSecret, " s ");
}

TEST(LoadProxyConfig, NatsPortsParseAsSignedDecimals) {
  struct Case {
    std::string value;
    int port;             // NATS_PORT
    int monitoring_port;  // NATS_MONITORING_PORT
  };
  // A rejected text gives 4222 for one port and 0 for the other, so the two columns tell a
  // fallback from a parsed value. "-1" and "0" are parsed and kept, as no port range is checked.
  const Case cases[] = {
      {"", 4222, 0},          {"4223", 4223, 4223},   {"+7", 7, 7},
      {"-1", -1, -1},         {"0", 0, 0},            {"abc", 4222, 0},
      {" 5", 4222, 0},        {"5 ", 4222, 0},        {"--5", 4222, 0},
      {"+-5", 4222, 0},       {"5x", 4222, 0},        {"0x10", 4222, 0},
      {"+", 4222, 0},         {"99999999999", 4222, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("value '" + tc.value + "'");
    const ProxyConfig c = LoadProxyConfig(
        FakeEnv({{"NATS_PORT", tc.value}, {"NATS_MONITORING_PORT", tc.value}, {"JWT_SECRET", "x"}}));
    EXPECT_EQ(c.NatsPort, tc.port);
    EXPECT_EQ(c.NatsMonitoringPort, tc.monitoring_port);
  }
}

TEST(LoadProxyConfig, HTTPLimitsArePositiveWholeNumbers) {
  struct Case {
    std::string value;
    size_t connections;  // HTTP_MAX_CONNECTIONS
    uint64_t body;       // HTTP_MAX_BODY_BYTES
  };
  constexpr uint64_t kDefaultBody = uint64_t{8} << 20;
  // Here zero and any sign lead to the fallback, unlike with the ports above. The last value does
  // not fit 64 bits and is treated the same way.
  const Case cases[] = {
      {"", 0, kDefaultBody},          {"500", 500, 500},              {"20000000", 20000000, 20000000},
      {"0", 0, kDefaultBody},         {"-1", 0, kDefaultBody},        {"+5", 0, kDefaultBody},
      {"10MB", 0, kDefaultBody},      {" 5", 0, kDefaultBody},        {"abc", 0, kDefaultBody},
      {"99999999999999999999999", 0, kDefaultBody},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("value '" + tc.value + "'");
    const ProxyConfig c = LoadProxyConfig(FakeEnv(
        {{"HTTP_MAX_CONNECTIONS", tc.value}, {"HTTP_MAX_BODY_BYTES", tc.value}, {"JWT_SECRET", "x"}}));
    EXPECT_EQ(c.HTTPMaxConnections, tc.connections);
    EXPECT_EQ(c.HTTPMaxBodyBytes, tc.body);
  }
}

TEST(ReadJWTSecret, EnvironmentWinsOverTheFile) {
  TempDir dir;
  const std::string path = dir.File("secret", "from-file");
  EXPECT_EQ(readJWTSecret(FakeEnv({{"JWT_SECRET", "from-env"}, {"JWT_SECRET_PATH", path}})), "from-env");
  // An empty variable counts as unset, so the file is read.
  EXPECT_EQ(readJWTSecret(FakeEnv({{"JWT_SECRET", ""}, {"JWT_SECRET_PATH", path}})), "from-file");
}

TEST(ReadJWTSecret, FileIsUsedByteForByte) {
  TempDir dir;
  // The length 15 is given because the text holds a NUL, at which a plain C string would end. The
  // 0xff byte is not valid UTF-8, and the trailing line feed must survive.
  const std::string content = std::string(" key with\0nul\r\n", 15) + "\xff\n";
  const std::string path = dir.File("secret", content);
  EXPECT_EQ(readJWTSecret(FakeEnv({{"JWT_SECRET_PATH", path}})), content);
}

TEST(ReadJWTSecret, DefaultPathIsRelativeToTheWorkingDirectory) {
  TempDir dir;
  dir.File("jwt_secret.key", "local\n");
  // The working directory belongs to the whole process, so it is restored before the check and
  // before the temporary directory is removed.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string secret = readJWTSecret(FakeEnv({}));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(secret, "local\n");
}

// In each of these cases the result is an empty string and not an error, so a caller must test for
// an empty secret itself.
TEST(ReadJWTSecret, UnreadableFileGivesAnEmptySecret) {
  TempDir dir;
  EXPECT_EQ(readJWTSecret(FakeEnv({{"JWT_SECRET_PATH", (dir.path() / "missing").string()}})), "");
  // A directory opens but cannot be read.
  EXPECT_EQ(readJWTSecret(FakeEnv({{"JWT_SECRET_PATH", dir.path().string()}})), "");
  // An empty file is an empty secret.
  EXPECT_EQ(readJWTSecret(FakeEnv({{"JWT_SECRET_PATH", dir.File("empty", "")}})), "");
}

}  // namespace
}  // namespace velka::config
