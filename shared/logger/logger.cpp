#include "shared/logger/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "shared/base/json.h"

namespace velka::logger {

std::string JsonText(std::string_view s) { return DumpJson(Json(std::string(s))); }
std::string JsonText(const std::string& s) { return DumpJson(Json(s)); }
std::string JsonText(const char* s) { return s ? JsonText(std::string_view(s)) : std::string("null"); }
std::string JsonText(bool b) { return b ? "true" : "false"; }
std::string JsonText(double d) { return DumpJson(Json(d)); }
std::string JsonText(const velka::Error& e) { return JsonText(e.Message()); }
std::string JsonText(std::chrono::nanoseconds d) { return JsonText(FormatDuration(d)); }
std::string JsonText(const Time& t) { return JsonText(t.FormatRFC3339Nano()); }
std::string JsonText(const nlohmann::ordered_json& j) { return DumpJson(j); }
std::string JsonText(const nlohmann::json& j) { return DumpJson(Json(j)); }
std::string JsonText(const std::vector<std::string>& v) { return DumpJson(Json(v)); }

struct ExtendedLogger::State {
  std::string name;
  std::string level_name;
  Fields fields;
};

namespace {
std::mutex g_write_mu;
std::atomic<int> g_level{static_cast<int>(Level::Info)};

std::string NowText() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  localtime_r(&ts.tv_sec, &lt);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
  return fmt::format("{}.{:03d} {}", std::string_view(buf, n), ts.tv_nsec / 1000000, lt.tm_zone ? lt.tm_zone : "");
}

const char* LevelText(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
  }
  return "INFO";
}
}  // namespace

ExtendedLogger::ExtendedLogger() : state_(std::make_shared<State>()) {}

void ExtendedLogger::Log(Level level, const Msg& m, const Fields& fields) const {
  LogAt(level, m.text, fields, m.where);
}

void ExtendedLogger::LogAt(Level level, std::string_view msg, const Fields& fields,
                           const std::source_location& where) const {
  if (static_cast<int>(level) < g_level.load(std::memory_order_relaxed)) return;
  std::string line = "{\"level\":\"";
  line += LevelText(level);
  line += "\",\"time\":" + JsonText(NowText());
  if (!state_->name.empty()) line += ",\"logger\":" + JsonText(state_->name);
  line += ",\"caller\":" + JsonText(fmt::format("{}:{}", where.file_name(), where.line()));
  line += ",\"msg\":" + JsonText(msg);
  for (const auto& f : state_->fields) line += "," + JsonText(f.key) + ":" + f.json;
  for (const auto& f : fields) line += "," + JsonText(f.key) + ":" + f.json;
  line += "}\n";
  std::lock_guard lk(g_write_mu);
  [[maybe_unused]] auto r = ::write(1, line.data(), line.size());
}

void ExtendedLogger::DebugObject(Msg m, const std::vector<std::pair<std::string, nlohmann::ordered_json>>& kv) const {
  Fields f;
  for (const auto& [k, v] : kv) f.push_back({k, DumpJson(v)});
  Log(Level::Debug, m, f);
}
void ExtendedLogger::PrettyJSON(std::string_view, const nlohmann::ordered_json&) const {}
const std::string& ExtendedLogger::GetName() const { return state_->name; }
const std::string& ExtendedLogger::LevelName() const { return state_->level_name; }
ExtendedLogger ExtendedLogger::WithName(std::string_view name) const {
  auto s = std::make_shared<State>(*state_);
  s->name = s->name.empty() ? std::string(name) : s->name + "." + std::string(name);
  return ExtendedLogger(std::move(s));
}
ExtendedLogger ExtendedLogger::WithFields(Fields fields) const {
  auto s = std::make_shared<State>(*state_);
  for (auto& f : fields) s->fields.push_back(std::move(f));
  return ExtendedLogger(std::move(s));
}
ExtendedLogger ExtendedLogger::WithContext(const Context&) const { return *this; }
void ExtendedLogger::Exit() { std::_Exit(1); }

void Initialize(std::string_view) {}
ExtendedLogger GetLogger(std::string_view name) {
  static const ExtendedLogger root;
  return name.empty() ? root : root.WithName(name);
}
void SetLogLevel(std::string_view) {}
void SetProcessIdentity(std::string_view, std::string_view) {}
void RedirectStdLog() {}
void StdLog(std::string_view line, std::source_location where) {
  GetLogger().LogAt(Level::Info, line, {}, where);
}
Context WithRequestID(const Context& ctx, std::string) { return ctx; }
std::string RequestIDFromContext(const Context&) { return {}; }
ExtendedLogger FromContext(const Context& ctx) { return GetLogger().WithContext(ctx); }

}  // namespace velka::logger
