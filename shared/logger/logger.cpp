/*
 * Formats log entries as tab-separated text or as JSON and writes them to a file descriptor. A
 * logger handle points to an immutable State; the first GetLogger call builds the default one from
 * the environment, and WithName, WithFields and WithContext copy a State into a new handle. LogAt
 * filters an entry, gathers time, caller, fields, identity and perhaps a stack, and writes the
 * result under one lock. Process-wide settings live in Global, where changes of the default logger
 * are serialised by init_mu while logging threads read atomics without it.
 */
#include "shared/logger/logger.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "shared/base/json.h"

namespace velka::logger {

// A logger handle's immutable part; handles derived from it copy and extend it.
struct ExtendedLogger::State {
  // Dotted path built up by WithName; empty for the default logger, whose entries then carry no
  // logger name.
  std::string name;
  std::string level_name;
  std::string component_filter;
  // Context fields, rendered as `"key":value` pairs joined by commas.
  std::string fields;
};

// Lets the free functions below turn a State into a handle.
struct Registry {
  static ExtendedLogger Make(std::shared_ptr<const ExtendedLogger::State> s) { return ExtendedLogger(std::move(s)); }
};

namespace {

using State = ExtendedLogger::State;

// The identity fields, rendered once as `"component":..,"agent_name":..` (empty ones left out).
struct Identity {
  // Has no comma at either end, so LogAt adds the separator when other pairs come first.
  std::string rendered;
};

// The default state and the identity are replaced whole and not edited in place. A thread that has
// loaded one of the shared pointers keeps a consistent snapshot, even while another thread stores
// a new one.
struct Global {
  std::mutex init_mu;  // serialises Initialize, SetLogLevel and resets
  std::atomic<bool> initialized{false};
  std::atomic<std::shared_ptr<const State>> default_state;
  std::atomic<std::shared_ptr<const Identity>> identity;
  std::atomic<int> stack_threshold{static_cast<int>(Level::Error)};
  std::atomic<bool> console{false};
  std::atomic<bool> filter_active{false};
  std::atomic<bool> stdlog_redirected{false};
  std::atomic<int> out_fd{STDOUT_FILENO};
  std::atomic<int> err_fd{STDERR_FILENO};
  std::atomic<unsigned> generation{0};  // invalidates per-thread time caches
  std::mutex write_mu;                  // one entry at a time
};

// Never destroyed: threads may still log while the process exits.
Global& G() {
  static Global* g = new Global;
  return *g;
}

// The private context keys, compared by address.
const char kCtxKeys[6] = {};
// Each name belongs to the key at the same index in kCtxKeys, so the two arrays must keep the same
// length and order.
constexpr std::string_view kCtxNames[6] = {"db_cluster", "namespace", "db_type", "resource_kind", "resource_name",
                                           "request_id"};
// Must stay the index of "request_id" in kCtxNames.
constexpr int kRequestIDKey = 5;

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// The result is a view into the argument and must not outlive it. Text made of blanks alone gives
// an empty view.
std::string_view Trim(std::string_view s) {
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// An unset variable and an empty one look the same to the caller.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Tests the bound before reading, so a sequence cut off by the end of the text counts as
  // invalid.
  auto cont = [&](size_t k) { return i + k < s.size() && (at(k) & 0xC0) == 0x80; };
  unsigned char c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && at(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && at(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && at(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && at(1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  // Stray continuation bytes, the leads 0xC0 and 0xC1 (which could only start overlong forms) and
  // leads above 0xF4 end here. So does plain ASCII, which AppendJsonString has to handle before it
  // calls this.
  return 0;
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not valid UTF-8
      // Skips one byte and no more, so a valid character right after the bad byte is kept.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

// "2006-01-02 15:04:05.000 MST" of a broken-down time and its zone abbreviation.
std::string FormatEntryTime(const tm& t, int millis, std::string_view zone) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} {}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, millis, zone);
}

// The current local time in the entry layout; the seconds part is computed once per second
// and thread, as localtime is the expensive part.
std::string NowText() {
  struct Cache {
    time_t sec = -1;
    unsigned generation = 0;
    std::string date;  // "2006-01-02 15:04:05"
    std::string zone;
  };
  // Each thread has its own cache, so reading and refilling it needs no lock.
  thread_local Cache cache;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  unsigned gen = G().generation.load(std::memory_order_relaxed);
  // ResetForTesting raises the generation, which makes every thread drop its text at the next
  // entry, even within the same second.
  if (ts.tv_sec != cache.sec || gen != cache.generation) {
    tm lt{};
    localtime_r(&ts.tv_sec, &lt);
    cache.sec = ts.tv_sec;
    cache.generation = gen;
    cache.date = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                             lt.tm_hour, lt.tm_min, lt.tm_sec);
    cache.zone = lt.tm_zone ? lt.tm_zone : "";
  }
  // The division cuts off instead of rounding: 999,999,999 ns gives .999 and cannot spill into the
  // next second.
  return fmt::format("{}.{:03d} {}", cache.date, ts.tv_nsec / 1'000'000, cache.zone);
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
  // Reached for a value outside the enum, such as one made by a cast.
  return "INFO";
}

// Debug, Info and Warn are coloured by terminal escapes; Error and above fall to the default case,
// with warning signs around the plain name.
std::string ConsoleLevel(Level l) {
  switch (l) {
    case Level::Debug: return "\x1b[35mDEBUG\x1b[0m";
    case Level::Info: return "\x1b[34mINFO\x1b[0m";
    case Level::Warn: return "\x1b[33mWARN\x1b[0m";
    default: return fmt::format("\u26A0\uFE0F {} \u26A0\uFE0F", LevelText(l));
  }
}

// "dir/file.cpp:line": the last directory and the file name.
std::string ShortCaller(const std::source_location& where) {
  std::string_view path = where.file_name();
  auto last = path.rfind('/');
  // For "/src/shared/logger/logger.cpp" the result starts at "logger/logger.cpp", and "a/b.cpp"
  // stays whole. A slash at position 0 is left out because last - 1 would wrap around.
  if (last != std::string_view::npos && last > 0) {
    auto prev = path.rfind('/', last - 1);
    if (prev != std::string_view::npos) path.remove_prefix(prev + 1);
  }
  return fmt::format("{}:{}", path, where.line());
}

// Ties a level name to two limits: the lowest level that is written and the lowest level whose
// entries carry a stack trace.
struct LevelSpec {
  std::string_view name;
  Level level;
  Level stack_threshold;
};
// "production" writes the same levels as "info" but adds stacks from Panic on, where "info" adds
// them from Error on.
constexpr LevelSpec kLevels[] = {
    {"debug", Level::Debug, Level::Warn},      {"info", Level::Info, Level::Error},
    {"warn", Level::Warn, Level::Panic},       {"error", Level::Error, Level::Panic},
    {"production", Level::Info, Level::Panic},
};

// The match is exact, including case, and an unknown name gives null. The pointer leads into the
// constant table and stays valid for the whole run.
const LevelSpec* FindLevel(std::string_view name) {
  for (const auto& l : kLevels) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

// One write call may take just part of the text, so the loop drops what was written and goes on
// with the rest.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return;  // a failed write of a log line is not reported anywhere
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteOut(std::string_view s) {
  // Output and error text share this lock, since both may lead to the same terminal, and an entry
  // that takes several write calls must not be mixed with another. The descriptor is read under
  // the lock too, so ResetForTesting cannot swap it halfway through an entry.
  std::lock_guard lk(G().write_mu);
  WriteAll(G().out_fd.load(std::memory_order_relaxed), s);
}

void WriteErr(std::string_view s) {
  std::lock_guard lk(G().write_mu);
  WriteAll(G().err_fd.load(std::memory_order_relaxed), s);
}

// True for a terminal, but also for other character devices such as /dev/null. A descriptor that
// cannot be examined counts as no device.
bool IsCharDevice(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

// ---- stack traces ----

// libbacktrace reads the program's debug information on the first lookup, and each thread that
// looks up before that read has finished reads its own copy (a second of CPU and tens of MB,
// never freed). So the information is read once, when the first stack is captured, while the
// others wait. Lookups then share one lock: the tables of each compilation unit are also read
// on first use, and would otherwise be read (and kept) once per thread in a burst of errors.
struct Tracer {
  backtrace_state* state = nullptr;
  std::mutex lookup_mu;
};

// Never destroyed: threads may still log while the process exits.
Tracer& TheTracer() {
  static Tracer* tracer = [] {
    auto* t = new Tracer;
    // The empty error callback drops the message; a null state is what tells CaptureStack that no
    // traces can be made.
    t->state = backtrace_create_state(nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
    if (t->state != nullptr) {
      // Any address will do: the first lookup reads the information of the program and its libraries.
      backtrace_pcinfo(
          t->state, reinterpret_cast<uintptr_t>(&TheTracer),
          [](void*, uintptr_t, const char*, int, const char*) { return 1; }, [](void*, const char*, int) {}, nullptr);
    }
    return t;
  }();
  return *tracer;
}

// One line of a trace. Several frames may share a pc when calls were inlined, and an empty
// function or file means that it is not known.
struct Frame {
  uintptr_t pc = 0;
  std::string function;
  std::string file;
  int line = 0;
};

// Gives readable C++ names. A name that is not mangled, or that cannot be decoded, comes back
// unchanged, and null becomes an empty string.
std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  if (name[0] == '_' && name[1] == 'Z') {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && d != nullptr) {
      std::string out(d);
      // The demangler allocates its result with malloc, so it has to be released with free.
      std::free(d);
      return out;
    }
    std::free(d);
  }
  return name;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Frames of the logger itself, which lead every captured stack. The file decides when known;
// template instances and builds without line information are told by the function's name.
bool IsLoggerFrame(const Frame& f) {
  if (!f.file.empty()) return EndsWith(f.file, "logger/logger.cpp") || EndsWith(f.file, "logger/logger.h");
  // Searches inside the name because a demangled template instance begins with its return type, as
  // in "void velka::logger::Info<...>".
  auto at = f.function.find("velka::logger::");
  if (at == std::string::npos) return false;
  std::string_view name = std::string_view(f.function).substr(at + std::string_view("velka::logger::").size());
  // Just these names count as the logger's own, so other code in the same namespace, a test for
  // example, stays in the trace.
  for (std::string_view own : {"ExtendedLogger::", "Debug<", "Info<", "Error<", "StdLog", "(anonymous namespace)::"}) {
    if (name.starts_with(own)) return true;
  }
  return false;
}

// The calling stack as "function\n\tfile:line" per frame, starting at the logger's caller.
std::string CaptureStack() {
  constexpr size_t kMaxFrames = 64;
  Tracer& tracer = TheTracer();
  if (tracer.state == nullptr) return {};
  // Walking the stack needs no lock; naming its addresses does. An address yields one frame or
  // more (inlined calls), so the frame cap also bounds the addresses needed.
  std::vector<uintptr_t> pcs;
  pcs.reserve(kMaxFrames);
  // Skips no frames here: inlining changes how many belong to the logger, so they are recognised
  // and dropped further down.
  backtrace_simple(
      tracer.state, 0,
      [](void* data, uintptr_t pc) -> int {
        auto* out = static_cast<std::vector<uintptr_t>*>(data);
        out->push_back(pc);
        return out->size() >= kMaxFrames ? 1 : 0;
      },
      [](void*, const char*, int) {}, &pcs);
  std::vector<Frame> frames;
  std::lock_guard lk(tracer.lookup_mu);
  for (uintptr_t pc : pcs) {
    int full = backtrace_pcinfo(
        tracer.state, pc,
        [](void* data, uintptr_t pc, const char* file, int line, const char* function) -> int {
          auto* out = static_cast<std::vector<Frame>*>(data);
          // An address of all ones points at no code; returning 0 leaves it out and lets the
          // lookup continue.
          if (pc == static_cast<uintptr_t>(-1)) return 0;
          // Runs once for each inlined call at the address, innermost first, so one address can
          // add several frames.
          out->push_back({pc, Demangle(function), file ? file : "", line});
          return out->size() >= kMaxFrames ? 1 : 0;
        },
        [](void*, const char*, int) {}, &frames);
    // A non-zero result means the callback stopped at the cap, and looking up more addresses would
    // push frames beyond it.
    if (full != 0) break;
  }
  // Debug information names a function briefly ("TestBody"); the symbol table has its full
  // name. Inlined frames share their caller's address and keep the brief name.
  for (size_t i = 0; i < frames.size(); ++i) {
    Frame& f = frames[i];
    // The last frame of a run with one address is the real function, the one the symbol table
    // knows. With addresses A, A, B the second and third frames are looked up, and the first is an
    // inlined call.
    bool outermost = i + 1 == frames.size() || frames[i + 1].pc != f.pc;
    if (!outermost && !f.function.empty()) continue;
    std::string symbol;
    backtrace_syminfo(
        tracer.state, f.pc,
        [](void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
          if (symname != nullptr) *static_cast<std::string*>(data) = Demangle(symname);
        },
        [](void*, const char*, int) {}, &symbol);
    // When the symbol table has no entry, the brief name from the debug information stays.
    if (!symbol.empty()) f.function = std::move(symbol);
  }
  // Drops just the leading run of logger frames; one that appears deeper in the stack is kept.
  size_t first = 0;
  while (first < frames.size() && IsLoggerFrame(frames[first])) ++first;
  std::string out;
  for (size_t i = first; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    if (f.function.empty() && f.file.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out += f.function.empty() ? "??" : f.function;
    out += "\n\t";
    // Without a known file the raw address is printed, which can still be resolved by hand against
    // the binary.
    out += f.file.empty() ? fmt::format("{:#x}", f.pc) : fmt::format("{}:{}", f.file, f.line);
  }
  return out;
}

// ---- the process-wide state ----

void SetIdentity(std::string_view component, std::string_view agent_name) {
  auto id = std::make_shared<Identity>();
  if (!component.empty()) {
    id->rendered = "\"component\":";
    AppendJsonString(id->rendered, component);
  }
  if (!agent_name.empty()) {
    if (!id->rendered.empty()) id->rendered.push_back(',');
    id->rendered += "\"agent_name\":";
    AppendJsonString(id->rendered, agent_name);
  }
  G().identity.store(std::move(id));
}

// Makes the default logger; the caller holds init_mu.
void InitializeLocked(std::string_view level_name) {
  Global& g = G();
  // An identity set before the first log call wins over the environment. AGENT_NAME counts only
  // together with a non-blank LOG_COMPONENT.
  if (!g.identity.load()) {
    // Trim's view points into the temporary from Env, which lives just long enough for the string
    // to copy it.
    std::string component(Trim(Env("LOG_COMPONENT")));
    if (!component.empty()) SetIdentity(component, Trim(Env("AGENT_NAME")));
  }
  std::string name(level_name);
  if (name.empty()) {
    std::string raw = Env("LOG_LEVEL");
    WriteErr(fmt::format("Reading LOG_LEVEL environment variable: '{}'\n", raw));
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
    // Just the environment's value is lowered, so a name passed by the caller must already be in
    // lower case.
    for (char& c : raw) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    name = raw.empty() ? "info" : raw;
  }
  const LevelSpec* spec = FindLevel(name);
  if (spec != nullptr) {
    WriteErr(fmt::format("Setting log level to: '{}'\n", name));
  } else {
    WriteErr(fmt::format("Invalid log level '{}', using 'info'\n", name));
    name = "info";
    // "info" is in the table, so spec is not null from here on.
    spec = FindLevel(name);
  }
  // The layout is chosen once, here, from the descriptor in use at this moment.
  g.console.store(IsCharDevice(g.out_fd.load()));
  detail::g_effective_level.store(static_cast<int>(spec->level));
  g.stack_threshold.store(static_cast<int>(spec->stack_threshold));
  auto state = std::make_shared<State>();
  state->level_name = name;
  g.filter_active.store(!state->component_filter.empty());
  g.default_state.store(state);
  // Stored after everything else: a thread that reads true here, without the lock, must also see
  // the default state and the limits set above.
  g.initialized.store(true, std::memory_order_release);
  Registry::Make(state).Info("Logger initialized", "level", name);
}

void EnsureInitialized() {
  Global& g = G();
  // The common case costs one atomic read. The flag is tested again under the lock because another
  // thread may have finished the set-up while this one waited.
  if (g.initialized.load(std::memory_order_acquire)) return;
  std::lock_guard lk(g.init_mu);
  if (!g.initialized.load(std::memory_order_acquire)) InitializeLocked("");
}

// Whether a logger of this name passes the default logger's component filter.
bool FilterPasses(std::string_view name) {
  Global& g = G();
  if (!g.filter_active.load(std::memory_order_relaxed)) return true;
  // The filter comes from the default logger's state, not from the handle that is logging.
  auto d = g.default_state.load();
  return !d || ComponentFilterMatches(d->component_filter, name);
}

// Escapes the key but copies the value unchanged, so the value must already be valid JSON, as
// JsonText produces it.
void AppendField(std::string& out, std::string_view key, std::string_view json) {
  AppendJsonString(out, key);
  out.push_back(':');
  out += json;
}

}  // namespace

// ---- values ----

std::string JsonText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonString(out, s);
  return out;
}
std::string JsonText(const std::string& s) { return JsonText(std::string_view(s)); }
// A null pointer becomes the JSON literal null, without quotes.
std::string JsonText(const char* s) { return s ? JsonText(std::string_view(s)) : std::string("null"); }
std::string JsonText(bool b) { return b ? "true" : "false"; }
std::string JsonText(double d) {
  // JSON has no numbers for NaN and the infinities, so they are written as strings.
  if (std::isnan(d)) return "\"NaN\"";
  if (std::isinf(d)) return d > 0 ? "\"+Inf\"" : "\"-Inf\"";
  return DumpJson(Json(d));
}
std::string JsonText(const velka::Error& e) { return JsonText(e.Message()); }
std::string JsonText(std::chrono::nanoseconds d) { return JsonText(FormatDuration(d)); }
std::string JsonText(const Time& t) {
  // The entry layout, in the time's own offset: the local zone's abbreviation when the offset
  // is the local one, "UTC" for zero, else the offset as "+hhmm".
  time_t secs = static_cast<time_t>(t.Unix());
  tm lt{};
  localtime_r(&secs, &lt);
  int millis = t.Nanosecond() / 1'000'000;
  // Compares with the local offset in force at that instant, so a summer time and a winter time of
  // the same zone can each match.
  if (lt.tm_gmtoff == t.OffsetSeconds() && lt.tm_zone != nullptr) return JsonText(FormatEntryTime(lt, millis, lt.tm_zone));
  // Adding the offset first makes gmtime_r yield the wall clock of that offset.
  time_t shifted = secs + t.OffsetSeconds();
  tm ut{};
  gmtime_r(&shifted, &ut);
  // The sign is written apart and the digits come from the absolute value: -12600 gives 12600 /
  // 3600 = 3 hours and 1800 / 60 = 30 minutes, so "-0330".
  int off = t.OffsetSeconds();
  std::string zone = off == 0 ? std::string("UTC")
                              : fmt::format("{}{:02d}{:02d}", off < 0 ? '-' : '+', std::abs(off) / 3600,
                                            std::abs(off) % 3600 / 60);
  return JsonText(FormatEntryTime(ut, millis, zone));
}
std::string JsonText(const nlohmann::ordered_json& j) { return DumpJson(j); }
// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw
// from inside a log call.
std::string JsonText(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string JsonText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJsonString(out, v[i]);
  }
  out.push_back(']');
  return out;
}

// The filter is a comma-separated list of exact names, or of prefixes ending in "*". With "api*,
// db" the name "api.v1" passes and "db.x" does not. Blank pieces are ignored, and a filter without
// any other piece lets every name through.
bool ComponentFilterMatches(std::string_view filter, std::string_view name) {
  bool any_piece = false;
  while (true) {
    auto comma = filter.find(',');
    std::string_view piece = Trim(filter.substr(0, comma));
    if (!piece.empty()) {
      any_piece = true;
      if (piece.back() == '*') {
        if (name.starts_with(piece.substr(0, piece.size() - 1))) return true;
      } else if (name == piece) {
        return true;
      }
    }
    if (comma == std::string_view::npos) break;
    filter.remove_prefix(comma + 1);
  }
  return !any_piece;
}

// ---- ExtendedLogger ----

ExtendedLogger::ExtendedLogger() : ExtendedLogger(GetLogger()) {}

void ExtendedLogger::Log(Level level, const Msg& m, const Fields& fields) const {
  LogAt(level, m.text, fields, m.where);
}

void ExtendedLogger::LogAt(Level level, std::string_view msg, const Fields& fields,
                           const std::source_location& where) const {
  // Fatal entries skip both the level and the component filter. Writing one does not end the
  // process here; Exit is a separate step.
  if (level < Level::Fatal) {
    if (!Enabled(level) || !FilterPasses(state_->name)) return;
  }
  Global& g = G();
  // Holding the shared pointer keeps this text alive if SetProcessIdentity replaces it meanwhile.
  auto identity = g.identity.load();
  std::string stack;
  // Walking and naming the stack is costly, so it is done after filtering and just from the
  // threshold on.
  if (static_cast<int>(level) >= g.stack_threshold.load(std::memory_order_relaxed)) stack = CaptureStack();
  std::string time = NowText();
  std::string caller = ShortCaller(where);

  // Context fields, call fields and identity fields, as `"k":v` pairs joined by commas.
  std::string pairs = state_->fields;
  // Pairs are joined without looking for duplicates: a key given both to the handle and to the
  // call appears twice, the handle's first.
  for (const auto& f : fields) {
    if (!pairs.empty()) pairs.push_back(',');
    AppendField(pairs, f.key, f.json);
  }
  if (identity && !identity->rendered.empty()) {
    if (!pairs.empty()) pairs.push_back(',');
    pairs += identity->rendered;
  }

  std::string line;
  // The 160 is just a guess for the fixed parts; the string grows if it is too small.
  line.reserve(160 + msg.size() + pairs.size() + stack.size());
  if (g.console.load(std::memory_order_relaxed)) {
    line += time;
    line += '\t';
    line += ConsoleLevel(level);
    line += '\t';
    if (!state_->name.empty()) {
      line += state_->name;
      line += '\t';
    }
    line += caller;
    line += '\t';
    line += msg;
    // The pairs carry no braces, so the console layout wraps them in an object while the JSON
    // layout below splices them into the entry itself.
    if (!pairs.empty()) {
      line += "\t{";
      line += pairs;
      line += '}';
    }
    if (!stack.empty()) {
      line += '\n';
      line += stack;
    }
  } else {
    line += "{\"level\":\"";
    line += LevelText(level);
    line += "\",\"time\":";
    AppendJsonString(line, time);
    if (!state_->name.empty()) {
      line += ",\"logger\":";
      AppendJsonString(line, state_->name);
    }
    line += ",\"caller\":";
    AppendJsonString(line, caller);
    line += ",\"msg\":";
    AppendJsonString(line, msg);
    if (!pairs.empty()) {
      line += ',';
      line += pairs;
    }
    if (!stack.empty()) {
      line += ",\"stacktrace\":";
      AppendJsonString(line, stack);
    }
    line += '}';
  }
  // The newline joins the entry before the write, so the lock covers both.
  line += '\n';
  WriteOut(line);
}

// Logs the values as an ordinary debug entry first, then prints each array or object again as an
// indented frame on the error output.
void ExtendedLogger::DebugObject(Msg m,
                                 const std::vector<std::pair<std::string, nlohmann::ordered_json>>& kv) const {
  if (Enabled(Level::Debug)) {
    Fields fields;
    fields.reserve(kv.size());
    for (const auto& [k, v] : kv) fields.push_back({k, DumpJson(v)});
    Log(Level::Debug, m, fields);
  }
  // This tests the level name stored in the handle, while Enabled reads the process-wide level. A
  // handle made before SetLogLevel keeps its old name, so the two can differ.
  if (state_->level_name != "debug" || !FilterPasses(state_->name)) return;
  for (const auto& [k, v] : kv) {
    // Simple values are already easy to read in the entry above and get no frame.
    if (v.is_null() || v.is_boolean() || v.is_number() || v.is_string()) continue;
    PrettyJSON(fmt::format("{} - {}", m.text, k), v);
  }
}

void ExtendedLogger::PrettyJSON(std::string_view title, const nlohmann::ordered_json& value) const {
  std::string rule;
  for (int i = 0; i < 49; ++i) rule += "\u2500";
  std::string out = "\n\u250C" + rule + "\n";
  out += fmt::format("\u2502 \x1b[1;36m{}\x1b[0m from \x1b[1;35m{}\x1b[0m\n", title, state_->name);
  out += "\u251C" + rule + "\n";
  std::string text;
  bool ok = true;
  try {
    text = DumpJsonIndented(value, 2);
  } catch (const std::exception& e) {
    // The error text takes the place of the value, and the frame is still closed below.
    ok = false;
    out += fmt::format("\u2502 Error formatting object: {}\n", e.what());
  }
  if (ok) {
    // Every line after the first carries a "│ " of the indentation and another of the frame.
    std::string_view rest = text;
    bool first = true;
    while (true) {
      auto nl = rest.find('\n');
      out += first ? "\u2502 " : "\u2502 \u2502 ";
      out += rest.substr(0, nl);
      out += '\n';
      first = false;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  out += "\u2514" + rule + "\n";
  // The frame is built in full and written at once, so entries from other threads cannot land
  // inside it.
  WriteErr(out);
}

const std::string& ExtendedLogger::GetName() const { return state_->name; }
const std::string& ExtendedLogger::LevelName() const { return state_->level_name; }

ExtendedLogger ExtendedLogger::WithName(std::string_view name) const {
  auto s = std::make_shared<State>(*state_);
  // Names nest with dots: "db" on a handle named "api" gives "api.db". The original handle keeps
  // its own name.
  s->name = state_->name.empty() ? std::string(name) : fmt::format("{}.{}", state_->name, name);
  s->component_filter.clear();
  return ExtendedLogger(std::move(s));
}

// Renders the new fields once, behind those already there, so each later entry just copies the
// finished text.
ExtendedLogger ExtendedLogger::WithFields(Fields fields) const {
  auto s = std::make_shared<State>(*state_);
  s->component_filter.clear();
  for (const auto& f : fields) {
    if (!s->fields.empty()) s->fields.push_back(',');
    AppendField(s->fields, f.key, f.json);
  }
  return ExtendedLogger(std::move(s));
}

ExtendedLogger ExtendedLogger::WithContext(const Context& ctx) const {
  Fields found;
  for (int i = 0; i < 6; ++i) {
    const std::any* v = ctx.Value(&kCtxKeys[i]);
    if (v == nullptr) continue;
    // The pointer form of any_cast gives null for another type instead of throwing, so values that
    // are not a std::string are ignored, as are empty ones.
    const auto* s = std::any_cast<std::string>(v);
    if (s != nullptr && !s->empty()) found.push_back({std::string(kCtxNames[i]), JsonText(*s)});
  }
  // With nothing to add, the returned handle shares the same State and no copy is made.
  if (found.empty()) return *this;
  return WithFields(std::move(found));
}

// Ends the process without running static destructors or exit handlers. Entries already went out
// through write, so none are left in a buffer.
void ExtendedLogger::Exit() { std::_Exit(1); }

// ---- package-level operations ----

void Initialize(std::string_view level_name) {
  std::lock_guard lk(G().init_mu);
  InitializeLocked(level_name);
}

ExtendedLogger GetLogger(std::string_view name) {
  EnsureInitialized();
  ExtendedLogger d = Registry::Make(G().default_state.load());
  return name.empty() ? d : d.WithName(name);
}

void SetLogLevel(std::string_view level_name) {
  Global& g = G();
  {
    std::lock_guard lk(g.init_mu);
    if (!g.initialized.load(std::memory_order_acquire)) {
      InitializeLocked(level_name);
      return;
    }
    // An unknown name changes nothing here, unlike in InitializeLocked, which falls back to
    // "info".
    if (const LevelSpec* spec = FindLevel(level_name)) {
      auto current = g.default_state.load();
      // Goes out before the new level is stored, so a change from info to error is still
      // announced.
      Registry::Make(current).Info("Log level changed", "old_level", current->level_name, "new_level", level_name);
      detail::g_effective_level.store(static_cast<int>(spec->level));
      // Other threads may hold the current state, so a changed copy replaces it.
      auto next = std::make_shared<State>(*current);
      next->level_name = std::string(level_name);
      g.default_state.store(std::move(next));
      return;
    }
  }
  Debug(fmt::format("Invalid log level '{}', ignoring\n", level_name));
}

void SetProcessIdentity(std::string_view component, std::string_view agent_name) {
  SetIdentity(component, agent_name);
}

void RedirectStdLog() {
  EnsureInitialized();
  G().stdlog_redirected.store(true);
}

void StdLog(std::string_view line, std::source_location where) {
  if (G().stdlog_redirected.load()) {
    // Trimming removes the line's own newline, which would otherwise end up in the message.
    // Passing on the location makes the entry name StdLog's caller.
    if (Enabled(Level::Info)) GetLogger().LogAt(Level::Info, Trim(line), {}, where);
    return;
  }
  time_t now = time(nullptr);
  tm lt{};
  localtime_r(&now, &lt);
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}", lt.tm_year + 1900, lt.tm_mon + 1,
                                lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, line);
  // Adds a newline just when the line did not bring one, so no blank lines appear.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  WriteErr(out);
}

// Leaves the given context as it is and returns one that carries the id, which WithContext later
// turns into the "request_id" field.
Context WithRequestID(const Context& ctx, std::string request_id) {
  return Context::WithValue(ctx, &kCtxKeys[kRequestIDKey], std::any(std::move(request_id)));
}

// A missing id and a value of another type both give an empty string.
std::string RequestIDFromContext(const Context& ctx) {
  const std::any* v = ctx.Value(&kCtxKeys[kRequestIDKey]);
  if (v == nullptr) return {};
  const auto* s = std::any_cast<std::string>(v);
  return s ? *s : std::string();
}

ExtendedLogger FromContext(const Context& ctx) { return GetLogger().WithContext(ctx); }

void ResetForTesting(int out_fd, int err_fd) {
  Global& g = G();
  // Takes init_mu before write_mu, the order InitializeLocked also follows when it writes; the
  // reverse order could deadlock.
  std::lock_guard lk(g.init_mu);
  // The next GetLogger call then initializes again, reading the environment and choosing the
  // layout for the new descriptors.
  g.initialized.store(false);
  g.default_state.store(nullptr);
  g.identity.store(nullptr);
  g.stdlog_redirected.store(false);
  g.console.store(false);
  g.filter_active.store(false);
  g.stack_threshold.store(static_cast<int>(Level::Error));
  detail::g_effective_level.store(static_cast<int>(Level::Debug));
  {
    // A line being written ends on the old descriptors before the caller may close them.
    std::lock_guard wl(g.write_mu);
    g.out_fd.store(out_fd);
    g.err_fd.store(err_fd);
  }
  g.generation.fetch_add(1);
}

// Gives the address that serves as the context key, so a caller can store a value under it; an
// index outside 0 to 5 gives null.
const void* ContextKeyForTesting(int index) {
  return (index >= 0 && index < 6) ? static_cast<const void*>(&kCtxKeys[index]) : nullptr;
}

}  // namespace velka::logger
