#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/shared_text.h"
#include "shared/base/time.h"

namespace velka::logger {

// Entry levels, lowest first. Panic exists only as the stack-trace threshold that nothing
// but Fatal reaches.
enum class Level { Debug, Info, Warn, Error, Panic, Fatal };

namespace detail {
// The effective level shared by every logger; read inline so that a call below it costs one load.
inline std::atomic<int> g_effective_level{static_cast<int>(Level::Debug)};
}  // namespace detail

// Whether an entry at this level would be written under the current effective level.
inline bool Enabled(Level level) {
  return static_cast<int>(level) >= detail::g_effective_level.load(std::memory_order_relaxed);
}

// One key/value pair of an entry: the key and the value already rendered as JSON text.
struct Field {
  std::string key;
  std::string json;
};
using Fields = std::vector<Field>;

// Renders values in their natural JSON form (an error as its message, a duration as text).
std::string JsonText(std::string_view s);
std::string JsonText(const std::string& s);
std::string JsonText(const char* s);
inline std::string JsonText(const SharedText& s) { return JsonText(s.str()); }
std::string JsonText(bool b);
std::string JsonText(double d);
std::string JsonText(const Error& e);
std::string JsonText(std::chrono::nanoseconds d);
std::string JsonText(const Time& t);
std::string JsonText(const nlohmann::ordered_json& j);
std::string JsonText(const nlohmann::json& j);
std::string JsonText(const std::vector<std::string>& v);
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string JsonText(T v) {
  return fmt::format("{}", v);
}
template <typename Rep, typename Period>
std::string JsonText(std::chrono::duration<Rep, Period> d) {
  return JsonText(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
template <typename T>
std::string JsonText(const std::optional<T>& v) {
  return v ? JsonText(*v) : std::string("null");
}

namespace detail {
inline void AppendPairs(Fields&) {}
template <typename V>
void AppendPairs(Fields& out, V&& trailing) {
  // A key without a value is kept, so the mistake shows in the log rather than vanishing.
  out.push_back({"!BADKEY", JsonText(std::forward<V>(trailing))});
}
template <typename K, typename V, typename... Rest>
void AppendPairs(Fields& out, K&& key, V&& value, Rest&&... rest) {
  out.push_back({std::string(std::string_view(key)), JsonText(std::forward<V>(value))});
  AppendPairs(out, std::forward<Rest>(rest)...);
}
}  // namespace detail

template <typename... Args>
Fields MakeFields(Args&&... kv) {
  Fields f;
  f.reserve(sizeof...(Args) / 2 + 1);
  detail::AppendPairs(f, std::forward<Args>(kv)...);
  return f;
}

// A message with the place in the code that logged it.
struct Msg {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  Msg(const S& s, std::source_location loc = std::source_location::current()) : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

// A named handle on the process-wide logger. Cheap to copy; shared freely; never closed.
class ExtendedLogger {
 public:
  // The process-wide logger (made first when there is none).
  ExtendedLogger();

  template <typename... Args>
  void Debug(Msg m, Args&&... kv) const {
    if (Enabled(Level::Debug)) Log(Level::Debug, m, MakeFields(std::forward<Args>(kv)...));
  }
  template <typename... Args>
  void Info(Msg m, Args&&... kv) const {
    if (Enabled(Level::Info)) Log(Level::Info, m, MakeFields(std::forward<Args>(kv)...));
  }
  template <typename... Args>
  void Warn(Msg m, Args&&... kv) const {
    if (Enabled(Level::Warn)) Log(Level::Warn, m, MakeFields(std::forward<Args>(kv)...));
  }
  template <typename... Args>
  void Warning(Msg m, Args&&... kv) const {
    if (Enabled(Level::Warn)) Log(Level::Warn, m, MakeFields(std::forward<Args>(kv)...));
  }
  template <typename... Args>
  void Error(Msg m, Args&&... kv) const {
    if (Enabled(Level::Error)) Log(Level::Error, m, MakeFields(std::forward<Args>(kv)...));
  }
  // Writes a FATAL entry and ends the process with status 1.
  template <typename... Args>
  [[noreturn]] void Fatal(Msg m, Args&&... kv) const {
    Log(Level::Fatal, m, MakeFields(std::forward<Args>(kv)...));
    Exit();
  }

  // Debug, then (only when this handle's level name is "debug") a framed dump of each value
  // that is not a plain scalar. Values are given as JSON.
  void DebugObject(Msg m, const std::vector<std::pair<std::string, nlohmann::ordered_json>>& kv) const;
  // The framed, indented JSON dump to standard error.
  void PrettyJSON(std::string_view title, const nlohmann::ordered_json& value) const;

  const std::string& GetName() const;
  const std::string& LevelName() const;
  ExtendedLogger WithName(std::string_view name) const;
  template <typename... Args>
  ExtendedLogger WithValues(Args&&... kv) const {
    return WithFields(MakeFields(std::forward<Args>(kv)...));
  }
  ExtendedLogger WithFields(Fields fields) const;
  // The request-scoped fields found in the context; the same handle when there are none.
  ExtendedLogger WithContext(const Context& ctx) const;

  // Writes one entry with already rendered fields (when the level and the name filter allow).
  void Log(Level level, const Msg& m, const Fields& fields) const;
  void LogAt(Level level, std::string_view msg, const Fields& fields, const std::source_location& where) const;

  struct State;

 private:
  friend struct Registry;
  explicit ExtendedLogger(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  [[noreturn]] static void Exit();
  std::shared_ptr<const State> state_;
};

// Makes the process-wide logger (see the implementation for the environment it reads).
void Initialize(std::string_view level_name);
// A child of the process-wide logger with this name; the process-wide logger for "".
ExtendedLogger GetLogger(std::string_view name = "");
// Changes the effective level of every logger at once.
void SetLogLevel(std::string_view level_name);
// Stamps every entry with these identity fields from now on.
void SetProcessIdentity(std::string_view component, std::string_view agent_name);
// From now on, lines printed through StdLog become INFO entries of the process-wide logger.
void RedirectStdLog();
// The plain text log: a line with a date prefix on standard error, or an INFO entry once
// RedirectStdLog has run.
void StdLog(std::string_view line, std::source_location where = std::source_location::current());
// A format string with the place in the code that uses it.
template <typename... Args>
struct FormatAt {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current()) : format(s), where(loc) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};
template <typename... Args>
void StdLogf(std::type_identity_t<FormatAt<Args...>> f, Args&&... args) {
  StdLog(fmt::format(f.format, std::forward<Args>(args)...), f.where);
}

// Package-level shorthands on the process-wide logger.
template <typename... Args>
void Debug(Msg m, Args&&... kv) {
  auto l = GetLogger();
  if (Enabled(Level::Debug)) l.Log(Level::Debug, m, MakeFields(std::forward<Args>(kv)...));
}
template <typename... Args>
void Info(Msg m, Args&&... kv) {
  auto l = GetLogger();
  if (Enabled(Level::Info)) l.Log(Level::Info, m, MakeFields(std::forward<Args>(kv)...));
}
template <typename... Args>
void Error(Msg m, Args&&... kv) {
  auto l = GetLogger();
  if (Enabled(Level::Error)) l.Log(Level::Error, m, MakeFields(std::forward<Args>(kv)...));
}

// The request id travels in the request's Context.
Context WithRequestID(const Context& ctx, std::string request_id);
std::string RequestIDFromContext(const Context& ctx);
// The process-wide logger with the context's fields.
ExtendedLogger FromContext(const Context& ctx);

// Whether a logger name passes a component filter: comma-separated names, "prefix*" for every
// name starting with the prefix; an empty filter passes everything.
bool ComponentFilterMatches(std::string_view filter, std::string_view name);

// Test-only: forgets the process-wide logger, identity, level and redirection, and sends
// entries (standard output) and diagnostics (standard error) to these descriptors from now on.
void ResetForTesting(int out_fd = 1, int err_fd = 2);
// Test-only: the private context key with this index (0..5) under which WithContext looks.
const void* ContextKeyForTesting(int index);

}  // namespace velka::logger
