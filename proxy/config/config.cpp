/*
 * Builds the process configuration by asking an EnvLookup for each setting, so that a test can
 * replace the real environment. LoadProxyConfig fills the fields one by one and falls back to a
 * default where a text is empty or a number does not parse; it reports no error itself. The secret
 * comes from readJWTSecret, which turns to a file only when the variable is empty.
 */
#include "proxy/config/config.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "shared/base/error.h"
#include "shared/logger/logger.h"

namespace velka::config {
namespace {

// A decimal integer with an optional sign and nothing else; nullopt otherwise (also when it
// does not fit).
std::optional<int> ParseDecimal(const std::string& s) {
  std::string_view digits = s;
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept '+'. The digit check after it
  // rejects a second sign, as in "--5", which from_chars would read as -5.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) value = -value;
  // Parsing into the wider type lets -2147483648 through, whose magnitude does not fit an int,
  // while 99999999999 is refused here.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

std::string OrDefault(std::string value, const char* fallback) { return value.empty() ? fallback : value; }

// A whole number above zero; unset gives the fallback, and so does anything else, with a
// warning that names the setting.
uint64_t PositiveOrDefault(const EnvLookup& env, const char* name, uint64_t fallback) {
  const std::string text = env(name);
  if (text.empty()) return fallback;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For an unsigned type from_chars takes no sign, so "-1" and "+5" fail; "10MB" stops before the
  // end of the text, and "0" fails the last test.
  if (ec == std::errc() && end == text.data() + text.size() && value > 0) return value;
  logger::StdLogf("Warning: {}=\"{}\" is not a whole number above zero; using {}", name, text, fallback);
  return fallback;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which may change errno.
      Error err = Errorf("read {}: {}", path, std::strerror(errno));
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string readJWTSecret(const EnvLookup& env) {
  // An empty JWT_SECRET_PATH counts as unset.
  const std::string path = OrDefault(env("JWT_SECRET_PATH"), "jwt_secret.key");
  std::string secret = env("JWT_SECRET");
  if (!secret.empty()) return secret;
  auto content = ReadWholeFile(path);
  if (!content) {
    logger::StdLogf("Warning: Could not read JWT secret from file {}: {}", path, content.error().Message());
    return "";
  }
  return std::move(*content);
}

ProxyConfig LoadProxyConfig(const EnvLookup& env) {
  ProxyConfig c;
  c.HTTPPort = OrDefault(env("HTTP_PORT"), "8080");
  c.GRPCPort = OrDefault(env("GRPC_PORT"), "50051");
  c.MetricsPort = OrDefault(env("METRICS_PORT"), "9091");
  c.NatsPort = ParseDecimal(env("NATS_PORT")).value_or(4222);
  c.NatsMonitoringPort = ParseDecimal(env("NATS_MONITORING_PORT")).value_or(0);
  c.BaseDir = OrDefault(env("BASE_DIR"), "./data");
  // Joined as plain text, so a trailing slash in BASE_DIR is doubled.
  c.NatsDataDir = c.BaseDir + "/data/nats/proxy";
  c.StorageType = env("STORAGE_TYPE");
  c.DaprStoreName = env("DAPR_STORE_NAME");
  c.StateStorage = env("STATE_STORAGE");
  c.MySQLConnString = env("MYSQL_CONNECTION_STRING");
  c.DaprAppID = env("DAPR_APP_ID");
  c.JWTSecret = readJWTSecret(env);
  c.Env = OrDefault(env("ENV"), "production");
  c.HTTPMaxConnections = static_cast<size_t>(PositiveOrDefault(env, "HTTP_MAX_CONNECTIONS", 0));
  // The fallback is the field's own initial value, so the default limit is defined only in the
  // header.
  c.HTTPMaxBodyBytes = PositiveOrDefault(env, "HTTP_MAX_BODY_BYTES", c.HTTPMaxBodyBytes);
  return c;
}

}  // namespace velka::config
