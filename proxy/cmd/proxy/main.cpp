// Entry point of velka-proxy: logging first, so every later step logs in the structured form.
#include <cstdlib>
#include <string>

#include "shared/logger/logger.h"

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

int main() {
  namespace log = velka::logger;
  log::GetLogger();  // the process-wide logger exists before anything else logs

  std::string env = Env("ENV");
  if (env.empty()) env = "production";
  const std::string level = Env("LOG_LEVEL");

  log::SetProcessIdentity("velka-proxy", "");
  if (!level.empty()) {
    log::SetLogLevel(level);
    log::Info("Log level explicitly set via LOG_LEVEL environment variable", "level", level);
  } else {
    const std::string chosen = env == "development" ? "debug" : "info";
    log::SetLogLevel(chosen);
    log::Info("Log level not specified via LOG_LEVEL, defaulting based on ENV environment variable", "env", env,
              "level", chosen);
  }
  log::RedirectStdLog();
  return 0;
}
