#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/base/context.h"
#include "shared/base/encoding.h"
#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/base/queue.h"
#include "shared/base/shared_text.h"
#include "shared/base/time.h"

namespace velka {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapKeepsIdentityThroughTwoWraps) {
  const Error sentinel("kvstore: key not found");
  Error once = Wrap(sentinel, "failed to get");
  Error twice = Wrap(once, "load agent");
  EXPECT_EQ(twice.Message(), "load agent: failed to get: kvstore: key not found");
  EXPECT_TRUE(Is(twice, sentinel));
  EXPECT_TRUE(Is(twice, once));
  // Same text is not the same error.
  EXPECT_FALSE(Is(twice, Error("kvstore: key not found")));
  // Text-only embedding drops the identity on purpose.
  EXPECT_FALSE(Is(Errorf("failed: {}", sentinel.Message()), sentinel));
  Error copy = sentinel;
  EXPECT_TRUE(Is(copy, sentinel));
}

TEST(Error, CodeAndDetailReadThroughWraps) {
  struct Detail {
    std::string reason;
  };
  const Error coded = Error::WithDetail("quota exceeded", 429, Detail{"TooManyRequests"});
  Error wrapped = Wrap(Wrap(coded, "list pods"), "agent a1");
  EXPECT_EQ(wrapped.Message(), "agent a1: list pods: quota exceeded");
  EXPECT_EQ(wrapped.Code(), 429);
  const Detail* detail = wrapped.Find<Detail>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->reason, "TooManyRequests");
  // The wraps share the one detail rather than holding copies.
  EXPECT_EQ(detail, coded.Find<Detail>());
  EXPECT_TRUE(Is(wrapped, coded));

  // A detail of another type, or none at all, is not found.
  EXPECT_EQ(wrapped.Find<std::string>(), nullptr);
  const Error plain("quota exceeded");
  EXPECT_EQ(plain.Code(), 0);
  EXPECT_EQ(Wrap(plain, "x").Find<Detail>(), nullptr);
}

// Copies of a shared text hold the very same characters, and compare and order as their texts do
// whether they share them or not.
TEST(SharedText, CopiesShareTheTextAndCompareByIt) {
  const SharedText a("agent-1");
  const SharedText copy = a;
  EXPECT_EQ(copy.str().data(), a.str().data());
  EXPECT_EQ(copy, a);

  struct Case {
    SharedText left;
    SharedText right;
    std::strong_ordering order;
  };
  const std::vector<Case> cases = {
      {"agent-1", "agent-1", std::strong_ordering::equal},
      {"agent-1", "agent-2", std::strong_ordering::less},
      {"b", "a", std::strong_ordering::greater},
      {SharedText(), "", std::strong_ordering::equal},
      {SharedText(), "a", std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE((c.left <=> c.right) == c.order) << c.left.str() << " vs " << c.right.str();
    EXPECT_EQ(c.left == c.right, c.order == std::strong_ordering::equal) << c.left.str() << " vs " << c.right.str();
  }
  EXPECT_TRUE(SharedText().empty());
  EXPECT_EQ(SharedText(std::string_view("xyz")).size(), 3u);
  const std::string& text = a;
  EXPECT_EQ(text, "agent-1");
}

TEST(Time, RoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07.123456789Z", "2026-03-04T05:06:07.123456789Z"},
      {"2026-03-04T05:06:07.120000000Z", "2026-03-04T05:06:07.12Z"},
      {"2026-03-04T05:06:07.5+02:00", "2026-03-04T05:06:07.5+02:00"},
      {"2026-03-04T00:30:00-05:30", "2026-03-04T00:30:00-05:30"},
      {"2024-02-29T23:59:59.000000001Z", "2024-02-29T23:59:59.000000001Z"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->FormatRFC3339Nano(), c.out) << c.in;
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  // The offset is presentation: one instant, two texts.
  auto a = Time::Parse("2026-03-04T07:06:07+02:00");
  auto b = Time::Parse("2026-03-04T05:06:07Z");
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->UTC().FormatRFC3339(), "2026-03-04T05:06:07Z");
  EXPECT_EQ(Time::FromUnix(0, 1500000000).FormatRFC3339Nano(), "1970-01-01T00:00:01.5Z");
}

TEST(Time, RejectsMalformed) {
  for (const char* bad : {"", "2026-03-04", "2026-03-04 05:06:07Z", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-03-04T05:06:07", "2026-03-04T05:06:07.Z", "2026-03-04T05:06:07.1234567891Z",
                          "2026-03-04T05:06:07+0200", "2026-03-04T05:06:07Zjunk", "2026-03-04T24:00:00Z"}) {
    EXPECT_FALSE(Time::Parse(bad)) << bad;
  }
}

TEST(Duration, TextForm) {
  struct Case {
    Duration d;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},       {1500ns, "1.5µs"},     {500ms, "500ms"},
      {1500ms, "1.5s"},     {60s, "1m0s"},      {90s, "1m30s"},        {3600s, "1h0m0s"},
      {3723500ms, "1h2m3.5s"}, {-1500ms, "-1.5s"}, {30s, "30s"},       {100ms, "100ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

TEST(Base64, EncodeDecodeAndRejects) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)}) {
    auto d = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", "Zm 9v", "Zm9*", "Z===", "Zg==Zg==", "=Zg=", "Zm-_", "Zg=a"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(UUID, LowerCaseVersion4) {
  std::string a = NewUUID(), b = NewUUID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string_view("89ab").find(a[19]), std::string_view::npos) << a;
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << a;
}

// Identifiers never repeat: across many blocks of random bytes, across threads, and between a
// process and the child it forks (which starts with a copy of its parent's memory).
TEST(UUID, NeverRepeatAcrossThreadsAndFork) {
  std::vector<std::string> ids;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 5000; ++i) mine.push_back(NewUUID());
      std::lock_guard lk(mu);
      ids.insert(ids.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  ids.push_back(NewUUID());  // this thread's pool holds more now
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    const std::string id = NewUUID();
    _exit(write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  close(fds[1]);
  std::string from_child(36, '\0');
  ASSERT_EQ(read(fds[0], from_child.data(), from_child.size()), 36);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ids.push_back(from_child);
  ids.push_back(NewUUID());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(Json, ParsesWithoutThrowingAndDumpsInvalidUtf8) {
  EXPECT_FALSE(ParseJson("{"));
  auto j = ParseJson(R"({"b":1,"a":2})");
  ASSERT_TRUE(j);
  EXPECT_EQ(DumpJson(*j), R"({"b":1,"a":2})");  // order kept
  Json bad = std::string("a\xff" "b");
  EXPECT_EQ(DumpJson(bad), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, DeepNestingIsRefusedBeforeParsing) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth)));
  auto deep = ParseJson(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "json: document nested deeper than 512 levels");
  // A document deep enough to exhaust the stack when written out is refused, not parsed.
  EXPECT_FALSE(ParseJson(nested(1'000'000)));
  // Brackets inside strings do not count, escaped quotes included.
  EXPECT_TRUE(ParseJson(R"({"a":"[[[[\"[[[["})"));
  EXPECT_FALSE(JsonDeeperThan(R"(["\"[[["])", 1));
  EXPECT_TRUE(JsonDeeperThan(R"([["\\"]])", 1));
}

// Every byte value at every place of a text longer than two words, at every start: the run ends
// exactly where the first byte that cannot stand as it is in a JSON string sits.
TEST(Json, PlainStringRunEndsAtTheFirstByteThatIsNotPlain) {
  const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 19; ++at) {
      std::string text(19, 'x');
      text[at] = static_cast<char>(b);
      for (size_t from = 0; from <= text.size(); ++from) {
        const size_t want = from > at || plain(static_cast<unsigned char>(b)) ? text.size() - from : at - from;
        ASSERT_EQ(PlainStringRun(text, from), want) << "byte " << b << " at " << at << " from " << from;
      }
    }
  }
  // A byte past the one that ends the run may look special too (the borrow of a zero byte).
  EXPECT_EQ(PlainStringRun(std::string_view("ab\x00\x01\"cdefgh", 11), 0), 2u);
  EXPECT_EQ(PlainStringRun(std::string_view("a\x80\x00\\\"b\x1f\x7f", 8), 0), 1u);
}

TEST(Context, CancelPropagatesAndValuesResolve) {
  static const int key = 0;
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  Context valued = Context::WithValue(parent, &key, std::string("req-1"));
  auto [child, child_cancel] = Context::WithCancel(valued);
  ASSERT_NE(child.Value(&key), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*child.Value(&key)), "req-1");
  EXPECT_FALSE(child.Done());
  int called = 0;
  auto reg = child.OnCancel([&] { ++called; });
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled()));
  EXPECT_EQ(called, 1);
  child_cancel();
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsWaits) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.WaitDone());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
  auto [c2, cancel2] = Context::WithCancel(Context::Background());
  std::thread t([cancel = cancel2] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  EXPECT_FALSE(c2.SleepFor(std::chrono::hours(1)));
  t.join();
}

TEST(Context, RemovingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The callback's target lives on the heap, so a callback outliving it shows as a use after free.
  auto target = std::make_unique<std::atomic<int>>(0);
  std::atomic<bool> started{false};
  std::optional<Context::Registration> reg = ctx.OnCancel([&started, t = target.get()] {
    started = true;
    std::this_thread::sleep_for(50ms);
    t->store(1);
  });
  std::thread canceller([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_EQ(target->load(), 1);  // the callback had returned when the registration went
  target.reset();
  canceller.join();
}

TEST(Context, RegistrationRemovedBeforeItsCallbackStartsNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::optional<Context::Registration> first, second;
  int first_calls = 0, second_calls = 0;
  // The first callback removes itself (it must not wait for itself) and the one still queued.
  first = ctx.OnCancel([&] {
    ++first_calls;
    first.reset();
    second.reset();
  });
  second = ctx.OnCancel([&] { ++second_calls; });
  cancel();
  EXPECT_EQ(first_calls, 1);
  EXPECT_EQ(second_calls, 0);
  EXPECT_FALSE(first.has_value());
}

TEST(BoundedQueue, CloseDrainsThenEnds) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));  // full
  q.Close();
  EXPECT_FALSE(q.TryPush(4));  // closed
  auto ctx = Context::Background();
  EXPECT_EQ(q.Pop(ctx), 1);
  EXPECT_EQ(q.Pop(ctx), 2);
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
}

// A producer that may not wait hears of every take and of the close.
TEST(BoundedQueue, TellsOfRoomAndOfTheClose) {
  BoundedQueue<int> q(1);
  int calls = 0;
  q.OnRoom([&] { ++calls; });
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.TryPush(2));
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(q.TryPop(), std::nullopt);
  EXPECT_EQ(calls, 1);
  q.Close();
  EXPECT_EQ(calls, 2);
  q.OnRoom({});
  q.Close();
  EXPECT_EQ(calls, 2);
}

TEST(BoundedQueue, WaitsEndOnCancelStopAndClose) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t1([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  t1.join();

  std::stop_source ss;
  std::thread t2([&] {
    std::this_thread::sleep_for(5ms);
    ss.request_stop();
  });
  EXPECT_EQ(q.Pop(ss.get_token()), std::nullopt);
  t2.join();

  // A push blocked on a full queue is released by Close.
  ASSERT_TRUE(q.TryPush(1));
  std::thread t3([&] {
    std::this_thread::sleep_for(5ms);
    q.Close();
  });
  EXPECT_FALSE(q.Push(2, Context::Background()));
  t3.join();

  // A blocked push completes when a reader takes an item.
  BoundedQueue<int> q2(1);
  ASSERT_TRUE(q2.TryPush(1));
  std::thread reader([&] { EXPECT_EQ(q2.Pop(Context::Background()), 1); });
  EXPECT_TRUE(q2.Push(2, std::stop_token()));
  reader.join();
  EXPECT_EQ(q2.TryPop(), 2);
}

}  // namespace
}  // namespace velka
