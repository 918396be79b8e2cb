/*
 * Drives the logger through its public functions and checks the bytes it writes. The fixture
 * points entries and diagnostics at two in-memory files, so a test sets the environment, makes the
 * logger, logs, and then reads the files back as raw text or parsed JSON. The logger, its level
 * and its identity are process-wide, so the fixture resets them around every test and the tests
 * rely on starting without a logger. A second fixture swaps the entry file for a pseudo-terminal
 * to get the console layout. One test runs in a fresh process and counts, through a linker wrap,
 * how often debug information is read.
 */
#include "shared/logger/logger.h"

#include <backtrace.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/base/json.h"

// libbacktrace's reading of the program's debug information, counted: this program is linked
// with --wrap=backtrace_initialize, so the library's own calls of its reader come here.
namespace {
// Counts from process start and is not reset between tests, so its value means something only in a
// process that has captured no stack before.
std::atomic<int> g_debug_information_reads{0};
}  // namespace
extern "C" {
// With the linker's --wrap option this name resolves to the library's own function, and calls to
// the plain name go to the __wrap_ function below. Both need C linkage, because the linker matches
// the unmangled names.
int __real_backtrace_initialize(backtrace_state* state, const char* filename, int descriptor,
                                backtrace_error_callback error_callback, void* data, void* fileline_fn);
int __wrap_backtrace_initialize(backtrace_state* state, const char* filename, int descriptor,
                                backtrace_error_callback error_callback, void* data, void* fileline_fn) {
  // Counted before the pause and the real call, so a second caller arriving during the first read
  // is seen as well.
  g_debug_information_reads.fetch_add(1);
  // A real read takes long enough for a whole burst of threads to ask meanwhile; the pause
  // makes that so on any machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return __real_backtrace_initialize(state, filename, descriptor, error_callback, data, fileline_fn);
}
}

namespace velka::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// MatchesRegex must match the whole text, so this piece is joined with the rest of a line before
// use. The last class takes zone names such as UTC as well as numeric offsets such as -0130.
constexpr const char* kTimeRe = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} [A-Za-z+0-9-]+";

// A value that counts how often it is rendered.
struct Probe {
  // Not owned. The counter sits outside the probe, so copies made on the way to the renderer still
  // add to the same number.
  int* renders;
};
// MakeFields finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as Probe. The result is JSON text, quotes included; without them the entry would not
// parse.
std::string JsonText(const Probe& p) {
  ++*p.renders;
  return "\"probe\"";
}

// Reads with an offset of its own, because the logger writes through the same open file: moving
// the shared position would make later entries land in the wrong place. End of file and a read
// error both end the loop, and what was read so far is returned.
std::string ReadFd(int fd) {
  std::string s;
  char buf[4096];
  off_t off = 0;
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
    s.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return s;
}

// A final line without a line feed still counts, and a trailing line feed adds no empty line:
// "a\nb" and "a\nb\n" both give two lines. Empty lines in between are kept, and empty text gives
// no lines.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Each test gets fresh process-wide logger state, its own output files and a clean
// environment (UTC as the local zone).
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LOG_LEVEL", "LOG_COMPONENT", "AGENT_NAME", "ENV", "TZ"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept apart from an empty one, so TearDown can restore exactly what
      // was there.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
    setenv("TZ", "UTC", 1);
    // The C library takes over a changed TZ for local time only once tzset has run.
    tzset();
    out_ = memfd_create("log-out", 0);
    err_ = memfd_create("log-err", 0);
    ASSERT_GE(out_, 0);
    ASSERT_GE(err_, 0);
    // Comes last, when the environment is clean and both files exist. No logger exists after this,
    // so the next Initialize or GetLogger reads whatever variables the test has set by then.
    ResetForTesting(out_, err_);
  }

  void TearDown() override {
    // The logger goes back to descriptors 1 and 2 before the files are closed; otherwise it would
    // be left holding closed numbers that a later open could reuse.
    ResetForTesting();
    for (const auto& [name, v] : saved_) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    tzset();
    close(out_);
    close(err_);
  }

  void Env(const char* name, const char* value) { setenv(name, value, 1); }
  // Both steps are needed. Cutting the file leaves the write position where it was, and the next
  // write there would put a run of zero bytes in front of the text.
  static void Truncate(int fd) {
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  }

  std::string Out() const { return ReadFd(out_); }
  std::string Err() const { return ReadFd(err_); }
  std::vector<std::string> OutLines() const { return SplitLines(Out()); }
  // Every entry written so far, parsed; fails the test on a line that is not JSON.
  std::vector<Json> Entries() const {
    std::vector<Json> out;
    for (const auto& line : OutLines()) {
      auto j = ParseJson(line);
      EXPECT_TRUE(j.has_value()) << line;
      if (j) out.push_back(*j);
    }
    return out;
  }
  // Returns the first match, so a test must give the entry it looks for a message of its own. The
  // empty result lets tests check that an entry was not written. Every call reads and parses the
  // output again, so it sees entries written since the last call.
  std::optional<Json> FindEntry(std::string_view msg) const {
    for (auto& e : Entries()) {
      if (e.value("msg", "") == msg) return e;
    }
    return std::nullopt;
  }

  int out_ = -1;
  int err_ = -1;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Compares raw text, since key order and the second "level" key would be lost or hidden in a
// parsed object. The order is the fixed keys, then WithValues, the context's fields, the call's
// own pairs and last the identity.
TEST_F(LoggerTest, EntryHasExactKeyOrderAndValues) {
  Env("LOG_LEVEL", "info");
  Initialize("");
  SetProcessIdentity("comp", "agent");
  Context ctx = WithRequestID(Context::Background(), "req-1");
  auto l = GetLogger("a").WithName("b").WithValues("wv", 1).WithContext(ctx);
  // The logging call must stay on the very next line, as its line number is part of the expected
  // text. Putting anything between the two breaks the test.
  int line = __LINE__ + 1;
  l.Info("hello \"world\"", "k", "v", "n", -3, "d", std::chrono::milliseconds(1500), "err", velka::Error("boom"),
         "ok", true, "level", "dup", "opt", std::optional<int>());

  auto lines = OutLines();
  ASSERT_EQ(lines.size(), 2u);
  // The text is a regular expression inside a C++ literal, so an escaped quote in the entry needs
  // a doubled backslash here, doubled again for C++. The duration of 1500 ms comes out as "1.5s"
  // and the empty optional as null.
  std::string expected = std::string("\\{\"level\":\"INFO\",\"time\":\"") + kTimeRe +
                         "\",\"logger\":\"a\\.b\",\"caller\":\"logger/logger_test\\.cpp:" + std::to_string(line) +
                         "\",\"msg\":\"hello \\\\\"world\\\\\"\",\"wv\":1,\"request_id\":\"req-1\",\"k\":\"v\","
                         "\"n\":-3,\"d\":\"1\\.5s\",\"err\":\"boom\",\"ok\":true,\"level\":\"dup\",\"opt\":null,"
                         "\"component\":\"comp\",\"agent_name\":\"agent\"\\}";
  EXPECT_THAT(lines[1], MatchesRegex(expected));
}

TEST_F(LoggerTest, DefaultLoggerHasNoLoggerKeyAndChildrenAreDotted) {
  Initialize("debug");
  GetLogger().Info("root");
  GetLogger("a").WithName("b").Info("child");
  Info("package");
  EXPECT_FALSE(FindEntry("root")->contains("logger"));
  EXPECT_FALSE(FindEntry("package")->contains("logger"));
  EXPECT_EQ((*FindEntry("child"))["logger"], "a.b");
  EXPECT_EQ(GetLogger("a").WithName("b").GetName(), "a.b");
  // Naming the nameless logger gives "x", not ".x": the dot only joins two non-empty names.
  EXPECT_EQ(GetLogger().WithName("x").GetName(), "x");
}

TEST_F(LoggerTest, LevelNames) {
  Initialize("debug");
  auto l = GetLogger("t");
  l.Debug("d");
  l.Info("i");
  l.Warn("w");
  l.Warning("w2");
  l.Error("e");
  Debug("pd");
  Error("pe");
  struct Case {
    const char* msg;
    const char* level;
  };
  // Warning is a second spelling of Warn, so "w2" is expected with the same level text as "w".
  for (const auto& c : std::vector<Case>{
           {"d", "DEBUG"}, {"i", "INFO"}, {"w", "WARN"}, {"w2", "WARN"}, {"e", "ERROR"}, {"pd", "DEBUG"}, {"pe", "ERROR"}}) {
    auto e = FindEntry(c.msg);
    ASSERT_TRUE(e) << c.msg;
    EXPECT_EQ((*e)["level"], c.level) << c.msg;
  }
}

TEST_F(LoggerTest, FatalWritesEntryAndExitsWithOne) {
  // The fast style forks without starting the program again, so the child writes to the same
  // in-memory file and the parent can find the entry afterwards.
  GTEST_FLAG_SET(death_test_style, "fast");
  // At "warn" even an Error entry carries no stack trace, so the trace checked below shows that
  // Fatal passes the highest threshold.
  Initialize("warn");
  auto l = GetLogger("f");
  EXPECT_EXIT(l.Fatal("bye", "k", 1), ::testing::ExitedWithCode(1), "");
  auto e = FindEntry("bye");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["level"], "FATAL");
  EXPECT_TRUE(e->contains("stacktrace"));  // Fatal reaches every threshold
}

// One row of the start-up table. The diagnostics must match stderr_text in full, and the two
// message lists must match in order, so a surplus entry fails as surely as a lacking one.
struct InitCase {
  const char* name;
  const char* env_level;  // nullptr: unset
  const char* stderr_text;
  const char* initialized_level;  // the "level" field of "Logger initialized"; nullptr: no such entry
  std::vector<std::string> written;
  std::vector<std::string> with_stack;
};

// The level name picks two things, the lowest level written and the lowest level with a stack
// trace. "debug" writes everything and adds traces from WARN, "info" writes from INFO and adds
// them from ERROR, and "production" writes like "info" but leaves even ERROR without one. For
// "warn" and "error" the "Logger initialized" entry is missing because it is itself an INFO entry.
TEST_F(LoggerTest, InitializeFromEnvironmentAndStackThresholds) {
  const std::vector<InitCase> cases = {
      {"unset", nullptr,
       "Reading LOG_LEVEL environment variable: ''\nSetting log level to: 'info'\n", "info", {"i", "w", "e"}, {"e"}},
      {"upper case debug", "DEBUG",
       "Reading LOG_LEVEL environment variable: 'DEBUG'\nSetting log level to: 'debug'\n", "debug",
       {"d", "i", "w", "e"}, {"w", "e"}},
      {"invalid", "verbose",
       "Reading LOG_LEVEL environment variable: 'verbose'\nInvalid log level 'verbose', using 'info'\n", "info",
       {"i", "w", "e"}, {"e"}},
      {"warn", "warn", "Reading LOG_LEVEL environment variable: 'warn'\nSetting log level to: 'warn'\n", nullptr,
       {"w", "e"}, {}},
      {"error", "error", "Reading LOG_LEVEL environment variable: 'error'\nSetting log level to: 'error'\n", nullptr,
       {"e"}, {}},
      {"production", "production",
       "Reading LOG_LEVEL environment variable: 'production'\nSetting log level to: 'production'\n", "production",
       {"i", "w", "e"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Truncate(out_);
    Truncate(err_);
    // The environment must be set after this reset and before the first GetLogger, which is the
    // moment LOG_LEVEL is read.
    ResetForTesting(out_, err_);
    if (c.env_level) {
      Env("LOG_LEVEL", c.env_level);
    } else {
      unsetenv("LOG_LEVEL");
    }
    auto l = GetLogger("t");  // the first logger asked for makes the default one
    l.Debug("d");
    l.Info("i");
    l.Warn("w");
    l.Error("e");
    EXPECT_EQ(Err(), c.stderr_text);
    auto init = FindEntry("Logger initialized");
    if (c.initialized_level) {
      ASSERT_TRUE(init);
      // Checked on the raw line because the entry has two "level" keys: the entry's own at the
      // front and the configured name at the very end.
      EXPECT_THAT(OutLines()[0], StartsWith("{\"level\":\"INFO\","));
      EXPECT_THAT(OutLines()[0], HasSubstr(std::string("\"level\":\"") + c.initialized_level + "\"}"));
      EXPECT_FALSE(init->contains("logger"));
      EXPECT_THAT((*init)["caller"].get<std::string>(), StartsWith("logger/logger.cpp:"));
    } else {
      EXPECT_FALSE(init);
    }
    std::vector<std::string> written;
    std::vector<std::string> with_stack;
    for (const auto& e : Entries()) {
      std::string msg = e["msg"];
      if (msg == "Logger initialized") continue;
      written.push_back(msg);
      if (e.contains("stacktrace")) with_stack.push_back(msg);
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(with_stack, c.with_stack);
  }
}

TEST_F(LoggerTest, InitializedLevelFieldDuplicatesTheLevelKey) {
  Initialize("info");
  auto lines = OutLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex(std::string("\\{\"level\":\"INFO\",\"time\":\"") + kTimeRe +
                                     "\",\"caller\":\"logger/logger\\.cpp:[0-9]+\",\"msg\":\"Logger initialized\","
                                     "\"level\":\"info\"\\}"));
  // A non-empty name is used as given, without the LOG_LEVEL lines.
  EXPECT_EQ(Err(), "Setting log level to: 'info'\n");
}

TEST_F(LoggerTest, StackTraceStartsAtTheCaller) {
  Initialize("debug");
  GetLogger("s").Warn("w");
  auto e = FindEntry("w");
  ASSERT_TRUE(e && e->contains("stacktrace"));
  // The trace is pairs of lines, a function and then a tab with its file and line. Frames 0 and 1
  // here are therefore one call, the test body itself, which shows that the logger's own calls are
  // left out.
  auto frames = SplitLines((*e)["stacktrace"].get<std::string>());
  ASSERT_GE(frames.size(), 2u);
  EXPECT_THAT(frames[0], HasSubstr("StackTraceStartsAtTheCaller"));
  EXPECT_THAT(frames[1], MatchesRegex("\t.*logger/logger_test\\.cpp:[0-9]+"));
}

TEST_F(LoggerTest, FirstStacksOfABurstReadTheDebugInformationOnce) {
  // A process of its own, where no stack has been captured yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Initialize("info");
        constexpr int kThreads = 32;
        std::atomic<int> arriving{kThreads};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          // Each thread counts itself in and spins until all 32 have arrived, so the first stack
          // captures overlap. With the pause in the wrapped reader, a thread that does not wait
          // for the first read would start a second one and raise the count.
          threads.emplace_back([&arriving, i] {
            arriving.fetch_sub(1);
            while (arriving.load() > 0) std::this_thread::yield();
            // Logged as an error because under "info" that is the lowest level that captures a
            // stack.
            GetLogger("burst").Error("stream ended", "n", i);
          });
        }
        for (auto& t : threads) t.join();
        // Stacks as ever: each starts at the thread's own function, then its place in this file.
        int from_caller = 0;
        for (const auto& e : Entries()) {
          // The thread function is a lambda inside this test, so the test's name appears in the
          // name of its first frame.
          if (e.value("msg", "") != "stream ended" || !e.contains("stacktrace")) continue;
          auto frames = SplitLines(e["stacktrace"].get<std::string>());
          if (frames.size() >= 2 &&
              frames[0].find("FirstStacksOfABurstReadTheDebugInformationOnce") != std::string::npos &&
              ::testing::Matches(MatchesRegex("\t.*logger/logger_test\\.cpp:[0-9]+"))(frames[1])) {
            ++from_caller;
          }
        }
        std::fprintf(stderr, "debug information read %d time(s); %d of %d stacks from the caller\n",
                     g_debug_information_reads.load(), from_caller, kThreads);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "debug information read 1 time\\(s\\); 32 of 32 stacks from the caller");
}

TEST_F(LoggerTest, TimeIsLocalWithMillisecondsAndZoneAbbreviation) {
  setenv("TZ", "XYZ-3", 1);  // a zone three hours east of UTC named XYZ
  tzset();
  ResetForTesting(out_, err_);
  Initialize("info");
  auto e = FindEntry("Logger initialized");
  ASSERT_TRUE(e);
  EXPECT_THAT((*e)["time"].get<std::string>(), MatchesRegex(std::string(kTimeRe)));
  EXPECT_THAT((*e)["time"].get<std::string>(), MatchesRegex(".* XYZ"));

  // Time values use the same layout in their own offset.
  EXPECT_EQ(velka::logger::JsonText(Time::FromUnix(0, 5'000'000).Local()), "\"1970-01-01 03:00:00.005 XYZ\"");
  // The qualified name is needed because the JsonText for Probe in this unnamed namespace hides
  // the overloads of the enclosing one from plain lookup.
  EXPECT_EQ(velka::logger::JsonText(Time::FromUnix(0).UTC()), "\"1970-01-01 00:00:00.000 UTC\"");
  // An offset of -5400 seconds is one hour and a half behind UTC, so the epoch falls on 22:30 the
  // day before. A bare offset has no zone name and is written as -0130.
  EXPECT_EQ(velka::logger::JsonText(Time::FromUnix(0).In(-5400)), "\"1969-12-31 22:30:00.000 -0130\"");
}

TEST_F(LoggerTest, IdentityIsSeededFromEnvironmentThenReplaced) {
  Env("LOG_COMPONENT", "  comp ");
  Env("AGENT_NAME", " agent-1 ");
  Initialize("");
  // Replaces the identity as a whole: the empty agent name removes the field instead of leaving
  // the "agent-1" seeded above.
  SetProcessIdentity("velka-proxy", "");
  GetLogger("x").Info("after");
  auto init = FindEntry("Logger initialized");
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["component"], "comp");
  EXPECT_EQ((*init)["agent_name"], "agent-1");
  auto after = FindEntry("after");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["component"], "velka-proxy");
  EXPECT_FALSE(after->contains("agent_name"));
  // The identity comes last.
  EXPECT_THAT(OutLines().back(), HasSubstr("\"msg\":\"after\",\"component\":\"velka-proxy\"}"));
}

// When seeding from the environment, AGENT_NAME counts only together with LOG_COMPONENT.
TEST_F(LoggerTest, AgentNameAloneSetsNoIdentity) {
  Env("AGENT_NAME", "agent-1");
  Initialize("");
  auto init = FindEntry("Logger initialized");
  ASSERT_TRUE(init);
  EXPECT_FALSE(init->contains("component"));
  EXPECT_FALSE(init->contains("agent_name"));
}

TEST_F(LoggerTest, RequestIDTravelsInTheContext) {
  Initialize("info");
  Context bg = Context::Background();
  EXPECT_EQ(RequestIDFromContext(bg), "");
  Context ctx = WithRequestID(bg, "r-42");
  EXPECT_EQ(RequestIDFromContext(ctx), "r-42");
  auto [child, cancel] = Context::WithCancel(ctx);
  EXPECT_EQ(RequestIDFromContext(child), "r-42");
  cancel();

  FromContext(ctx).Info("with id");
  EXPECT_EQ((*FindEntry("with id"))["request_id"], "r-42");

  // No fields in the context: the very same handle, and no request_id key.
  auto l = GetLogger("h");
  auto same = l.WithContext(bg);
  // GetName returns a reference into the state a handle shares, so equal addresses show that no
  // new state was made. Comparing the names alone would also pass for a copy.
  EXPECT_EQ(&same.GetName(), &l.GetName());
  auto empty_id = l.WithContext(WithRequestID(bg, ""));
  EXPECT_EQ(&empty_id.GetName(), &l.GetName());
  same.Info("without id");
  EXPECT_FALSE(FindEntry("without id")->contains("request_id"));
}

// The values are added in the reverse of the expected order, so the result shows that WithContext
// follows its own key order and not the order of insertion. They land after the handle's own
// values and before the call's pairs.
TEST_F(LoggerTest, ContextFieldsInKeyOrderOnlyNonEmptyStrings) {
  Initialize("info");
  Context ctx = Context::Background();
  ctx = WithRequestID(ctx, "rid");
  ctx = Context::WithValue(ctx, ContextKeyForTesting(4), std::string("rname"));
  ctx = Context::WithValue(ctx, ContextKeyForTesting(3), 7);  // not a string: ignored
  ctx = Context::WithValue(ctx, ContextKeyForTesting(2), std::string());  // empty: ignored
  ctx = Context::WithValue(ctx, ContextKeyForTesting(1), std::string("ns"));
  ctx = Context::WithValue(ctx, ContextKeyForTesting(0), std::string("dbc"));
  GetLogger().WithValues("first", "x").WithContext(ctx).Info("m", "call", 1);
  EXPECT_THAT(OutLines().back(),
              HasSubstr("\"msg\":\"m\",\"first\":\"x\",\"db_cluster\":\"dbc\",\"namespace\":\"ns\","
                        "\"resource_name\":\"rname\",\"request_id\":\"rid\",\"call\":1}"));
}

TEST_F(LoggerTest, StdLogIsPlainUntilRedirectedThenInfo) {
  Initialize("info");
  StdLog("before redirect");
  // The leading part of the pattern takes up the "Setting log level" line that Initialize has
  // already written, since the whole text must match.
  EXPECT_THAT(Err(), MatchesRegex("(.|\n)*\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} before redirect\n"));
  EXPECT_FALSE(FindEntry("before redirect"));

  RedirectStdLog();
  // The two logging calls below must stay on the next two lines, as both line numbers are checked.
  // The first line's surrounding blanks and its line ending are expected to be trimmed from the
  // message.
  int line = __LINE__ + 1;
  StdLog("  Stopping manager... \r\n");
  StdLogf("Environment variable {} not set, using default: {}", "X", "/p");
  auto e = FindEntry("Stopping manager...");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["level"], "INFO");
  EXPECT_FALSE(e->contains("logger"));
  EXPECT_EQ((*e)["caller"], "logger/logger_test.cpp:" + std::to_string(line));
  auto f = FindEntry("Environment variable X not set, using default: /p");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["caller"], "logger/logger_test.cpp:" + std::to_string(line + 1));
}

TEST_F(LoggerTest, RedirectStdLogMakesTheDefaultLogger) {
  Env("LOG_LEVEL", "debug");
  RedirectStdLog();
  StdLog("x");
  EXPECT_TRUE(FindEntry("Logger initialized"));
  EXPECT_TRUE(FindEntry("x"));
}

TEST_F(LoggerTest, SetLogLevel) {
  Env("LOG_LEVEL", "DEBUG");
  Initialize("");
  SetLogLevel("DEBUG");  // compared exactly: not a valid name
  // The line feed is part of the logged message, so the lookup must include it.
  auto ignored = FindEntry("Invalid log level 'DEBUG', ignoring\n");
  ASSERT_TRUE(ignored);
  EXPECT_EQ((*ignored)["level"], "DEBUG");
  EXPECT_EQ(GetLogger().LevelName(), "debug");

  SetLogLevel("warn");
  auto changed = FindEntry("Log level changed");
  // Were the switch made first, this INFO entry would fall below "warn" and be lost.
  ASSERT_TRUE(changed);  // written before the switch
  EXPECT_EQ((*changed)["level"], "INFO");
  EXPECT_EQ((*changed)["old_level"], "debug");
  EXPECT_EQ((*changed)["new_level"], "warn");
  EXPECT_EQ(GetLogger().LevelName(), "warn");
  GetLogger("x").Info("dropped");
  GetLogger("x").Warn("kept");
  EXPECT_FALSE(FindEntry("dropped"));
  EXPECT_TRUE(FindEntry("kept"));
  // The stack-trace threshold stays the one fixed at initialisation.
  EXPECT_TRUE(FindEntry("kept")->contains("stacktrace"));

  SetLogLevel("info");  // invalid names are logged at DEBUG, now below the level
  SetLogLevel("nope");
  EXPECT_FALSE(FindEntry("Invalid log level 'nope', ignoring\n"));
}

// As the first call it makes the logger from the given name. The diagnostics lack the line about
// LOG_LEVEL, which shows the variable was not consulted.
TEST_F(LoggerTest, SetLogLevelWithoutLoggerInitializes) {
  SetLogLevel("error");
  EXPECT_EQ(Err(), "Setting log level to: 'error'\n");
  EXPECT_EQ(GetLogger().LevelName(), "error");
  EXPECT_FALSE(FindEntry("Logger initialized"));
}

// A handle keeps the level name that held when it was obtained, while the effective level is
// shared by all. After the change to "debug" the early handle therefore writes its debug entry but
// does not dump, and the late one does both.
TEST_F(LoggerTest, DebugObjectDumpsOnlyForHandlesWithDebugLevelName) {
  Initialize("info");
  auto early = GetLogger("early");
  SetLogLevel("debug");
  auto late = GetLogger("late");
  std::vector<std::pair<std::string, Json>> kv = {
      {"obj", Json{{"a", 1}, {"b", Json::array({"x"})}}}, {"s", "text"}, {"n", 3}, {"f", 1.5}, {"z", nullptr}};

  early.DebugObject("first", kv);
  EXPECT_TRUE(FindEntry("first"));  // the entry follows the effective level
  EXPECT_EQ(Err(), "Setting log level to: 'info'\n");  // but no dump: its level name is "info"

  Truncate(err_);
  late.DebugObject("second", kv);
  auto e = FindEntry("second");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["obj"], kv[0].second);
  std::string rule;
  for (int i = 0; i < 49; ++i) rule += "\u2500";
  // The frame names the message, the key and the logger. The first line of the JSON has one bar,
  // and the lines after it, down to the closing brace, have two.
  std::string expected = "\n\u250C" + rule + "\n\u2502 \x1b[1;36msecond - obj\x1b[0m from \x1b[1;35mlate\x1b[0m\n\u251C" +
                         rule +
                         "\n"
                         "\u2502 {\n"
                         "\u2502 \u2502   \"a\": 1,\n"
                         "\u2502 \u2502   \"b\": [\n"
                         "\u2502 \u2502     \"x\"\n"
                         "\u2502 \u2502   ]\n"
                         "\u2502 \u2502 }\n"
                         "\u2514" +
                         rule + "\n";
  EXPECT_EQ(Err(), expected);  // one dump: scalars and null are skipped
}

// The level is checked before MakeFields runs, so a dropped call skips the rendering. Its
// arguments are still evaluated by the caller, as in any function call.
TEST_F(LoggerTest, DisabledCallsRenderNoFields) {
  Initialize("info");
  int renders = 0;
  auto l = GetLogger("p");
  l.Debug("skipped", "p", Probe{&renders});
  EXPECT_EQ(renders, 0);
  EXPECT_FALSE(FindEntry("skipped"));
  l.Info("shown", "p", Probe{&renders});
  EXPECT_EQ(renders, 1);
  EXPECT_EQ((*FindEntry("shown"))["p"], "probe");
}

// The text before the star must match in full, so "proxy.*" does not pass "proxy" because the dot
// is lacking, while "proxy*" does. Blanks around a name are ignored, and a filter of only commas
// and blanks acts as an empty one.
TEST_F(LoggerTest, ComponentFilterMatching) {
  struct Case {
    const char* filter;
    const char* name;
    bool passes;
  };
  for (const auto& c : std::vector<Case>{
           {"", "a.b", true},
           {" , ,", "a.b", true},
           {"a.b", "a.b", true},
           {"a.b", "a.bc", false},
           {" x , a.b ", "a.b", true},
           {"proxy.*", "proxy.server.grpc", true},
           {"proxy.*", "proxy", false},
           {"proxy*", "proxy", true},
           {"*", "anything", true},
           {"transport.*,kubernetes.*", "resource_client", false},
       }) {
    EXPECT_EQ(ComponentFilterMatches(c.filter, c.name), c.passes) << c.filter << " / " << c.name;
  }
}

TEST_F(LoggerTest, EveryLineIsValidJson) {
  Env("LOG_LEVEL", "debug");
  Env("LOG_COMPONENT", "c\"omp");
  Initialize("");
  auto l = GetLogger("j").WithValues("ctl", std::string("a\x01\tb\n"));
  // Three kinds of invalid UTF-8: two bytes that cannot occur, a three-byte sequence cut after
  // two, and an encoded surrogate. Each bad byte becomes its own replacement character, which
  // gives the two, two and three expected below.
  std::string bad = "bad \xff\xfe utf8 \xe2\x82 end \xed\xa0\x80";
  l.Debug(bad, "v", bad);
  l.Info("quotes \" and \\ and \u00e9\u6f22", "k\"ey", "\u2603");
  l.Warn("json values", "obj", Json{{"x", Json::array({1, 2})}}, "nan", std::nan(""), "inf", -1.0 / 0.0, "dbl", 0.25);
  l.Error("error with stack", "err", velka::Error("e"));
  l.DebugObject("dbg", {{"o", Json::object()}});
  SetLogLevel("DEBUG");
  RedirectStdLog();
  StdLog("std line");
  Info("odd", "dangling");  // a key without a value is kept under !BADKEY
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Four threads write long lines at once, so an entry split or mixed with another would show
      // up as a line that is not JSON.
      for (int i = 0; i < 50; ++i) GetLogger("thr").Info("concurrent", "t", t, "i", i, "pad", std::string(300, 'p'));
    });
  }
  for (auto& th : threads) th.join();

  auto lines = OutLines();
  // Nine single entries, counting "Logger initialized" and the one for the refused level name,
  // plus 4 threads times 50.
  EXPECT_EQ(lines.size(), 9u + 200u);
  for (const auto& line : lines) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
  auto e = FindEntry("bad \uFFFD\uFFFD utf8 \uFFFD\uFFFD end \uFFFD\uFFFD\uFFFD");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["ctl"], "a\x01\tb\n");
  EXPECT_EQ((*FindEntry("quotes \" and \\ and \u00e9\u6f22"))["k\"ey"], "\u2603");
  auto w = *FindEntry("json values");
  // JSON has no number for NaN or infinity, so these arrive as strings, while 0.25 stays a number.
  EXPECT_EQ(w["nan"], "NaN");
  EXPECT_EQ(w["inf"], "-Inf");
  EXPECT_EQ(w["dbl"], 0.25);
  EXPECT_EQ(w["obj"]["x"][1], 2);
  EXPECT_EQ((*FindEntry("odd"))["!BADKEY"], "dangling");
  EXPECT_EQ((*FindEntry("std line"))["component"], "c\"omp");
}

// A pseudo-terminal as standard output selects the console layout.
class ConsoleTest : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    // Non-blocking, so that a read with nothing to fetch returns instead of hanging the test.
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    // A skip here leaves SetUp early, but TearDown still runs, which is why it checks both
    // descriptors before closing them.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0) GTEST_SKIP() << "no pseudo-terminal here";
    termios t{};
    tcgetattr(slave_, &t);
    // Raw mode turns off output processing; otherwise the terminal would change each line feed to
    // a carriage return and line feed, and the patterns for whole lines would fail.
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    ResetForTesting(slave_, err_);
  }
  void TearDown() override {
    // The logger must let go of the terminal before it is closed. The base class comes last
    // because it closes the diagnostics file and restores the environment.
    ResetForTesting();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    LoggerTest::TearDown();
  }
  // Reads from the terminal until `lines` line feeds have arrived (or nothing more comes).
  std::string ReadLines(size_t lines) {
    std::string s;
    while (static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) < lines) {
      pollfd p{master_, POLLIN, 0};
      // Waits up to five seconds for more output, so a missing line fails the test instead of
      // blocking it.
      if (poll(&p, 1, 5000) <= 0) break;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<size_t>(n));
    }
    return s;
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(ConsoleTest, TabSeparatedWithColouredLevelsAndWarningSigns) {
  Initialize("info");
  SetProcessIdentity("velka-proxy", "");
  // The call whose line number is checked must stay directly below.
  int line = __LINE__ + 1;
  GetLogger("c").WithValues("cv", 1).Info("hello", "k", "v");
  GetLogger().Warn("plain");
  GetLogger("c").Error("bad");
  auto lines = SplitLines(ReadLines(4));
  ASSERT_GE(lines.size(), 5u);
  // The columns are time, level, logger name, caller, message and the fields as one JSON object. A
  // nameless logger has no name column at all, not an empty one.
  EXPECT_THAT(lines[0], MatchesRegex(std::string(kTimeRe) +
                                     "\t\x1b\\[34mINFO\x1b\\[0m\tlogger/logger\\.cpp:[0-9]+\tLogger initialized\t"
                                     "\\{\"level\":\"info\"\\}"));
  EXPECT_THAT(lines[1], MatchesRegex(std::string(kTimeRe) + "\t\x1b\\[34mINFO\x1b\\[0m\tc\tlogger/logger_test\\.cpp:" +
                                     std::to_string(line) +
                                     "\thello\t\\{\"cv\":1,\"k\":\"v\",\"component\":\"velka-proxy\"\\}"));
  EXPECT_THAT(lines[2], MatchesRegex(std::string(kTimeRe) + "\t\x1b\\[33mWARN\x1b\\[0m\tlogger/logger_test\\.cpp:[0-9]+"
                                                            "\tplain\t\\{\"component\":\"velka-proxy\"\\}"));
  EXPECT_THAT(lines[3], MatchesRegex(std::string(kTimeRe) + "\t\u26A0\uFE0F ERROR \u26A0\uFE0F\tc\tlogger/"
                                                            "logger_test\\.cpp:[0-9]+\tbad\t.*"));
  EXPECT_THAT(lines[4], HasSubstr("TabSeparatedWithColouredLevelsAndWarningSigns"));  // the stack trace follows
  // ERROR is marked by the warning signs alone, without the colour codes that INFO and WARN carry.
  EXPECT_THAT(lines[3], Not(HasSubstr("\x1b[")));
}

}  // namespace
}  // namespace velka::logger
