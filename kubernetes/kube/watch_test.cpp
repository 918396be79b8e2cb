/*
 * Tests the three watchers, the decoding of watch objects and the event type names. Stream tests
 * write raw bytes into a pipe body and read events back through Next, covering split lines, bad
 * lines, read failures and shutdown. The queue and push tests cover order, the difference between
 * Close, which lets queued events out, and Stop, which drops them, and the calls refused
 * afterwards. Where threads are used, they are joined before the values they write are checked.
 */
#include "kubernetes/kube/watch.h"

#include <gtest/gtest.h>

#include <thread>

#include "kubernetes/kube/errors.h"
#include "kubernetes/testing/fake_transport.h"
#include "shared/base/json.h"

namespace velka::kube {
namespace {

using testing::PipeBody;

// Lets a test go on feeding the body after the watcher has taken ownership; body is valid only
// while watcher lives.
struct Stream {
  PipeBody* body;  // owned by the watcher
  std::unique_ptr<StreamWatcher> watcher;
};

Stream Open(const KindInfo* expected = &kinds::Pod(), DecodeMode mode = DecodeMode::kTyped) {
  auto body = std::make_unique<PipeBody>();
  // Taken before the move below, which leaves body empty.
  PipeBody* raw = body.get();
  return {raw, std::make_unique<StreamWatcher>(std::move(body), expected, mode)};
}

// Cuts the lines at arbitrary points to show that event borders come from newlines and not from
// reads.
TEST(StreamWatcherTest, DecodesEventsAcrossReads) {
  auto s = Open();
  std::string line1 = R"({"type":"ADDED","object":{"apiVersion":"v1","kind":"Pod","metadata":{"name":"a","resourceVersion":"1"}}})";
  // Names no kind or version, so the decoder has to stamp the expected Pod on it.
  std::string line2 = R"({"type":"MODIFIED","object":{"metadata":{"name":"a","resourceVersion":"2"}}})";
  // These ten characters end just after the A of ADDED; without a newline, Next must keep them and
  // read on.
  s.body->Write(line1.substr(0, 10));
  s.body->WriteEmptyRead();  // a read of nothing is not the end
  // Finishes the first event, adds a blank line to be skipped and starts the second event with
  // five characters.
  s.body->Write(line1.substr(10) + "\n\n" + line2.substr(0, 5));
  s.body->Write(line2.substr(5) + "\n");
  s.body->Write(R"({"type":"BOOKMARK","object":{"kind":"Pod","apiVersion":"v1","metadata":{"resourceVersion":"3"}}})"
                "\n");
  // An ERROR event sent by the source is an ordinary event to the watcher, so the DELETED event
  // after it is still read.
  s.body->Write(R"({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","status":"Failure","code":410,)"
                R"("reason":"Expired","message":"too old"}})"
                "\n");
  s.body->Write(R"({"type":"DELETED","object":{"kind":"Pod","apiVersion":"v1","metadata":{"name":"a"}}})");
  s.body->End();

  auto ev = s.watcher->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, EventType::kAdded);
  // Compared by address: the scheme's entry and kinds::Pod() have to be the same KindInfo.
  EXPECT_EQ(ev->object->Typed(), &kinds::Pod());
  EXPECT_EQ(ev->object->ResourceVersion(), "1");

  ev = s.watcher->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, EventType::kModified);
  EXPECT_EQ(ev->object->Kind(), "Pod");  // taken as the expected kind
  EXPECT_EQ(ev->object->APIVersion(), "v1");

  ev = s.watcher->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, EventType::kBookmark);
  EXPECT_EQ(ev->object->ResourceVersion(), "3");

  ev = s.watcher->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, EventType::kError);
  ASSERT_TRUE(ev->object->IsStatus());
  EXPECT_TRUE(IsResourceExpired(FromObject(*ev->object)));

  ev = s.watcher->Next();  // the last line has no newline but is whole
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, EventType::kDeleted);
  EXPECT_FALSE(s.watcher->Next().has_value());
  // Asked again because the end must last: each later call gives nullopt too.
  EXPECT_FALSE(s.watcher->Next().has_value());
}

// The cases fail at successive steps of decoding: the JSON, the event type, the object's presence
// and the typed conversion.
TEST(StreamWatcherTest, ABadLineGivesOneErrorEventThenTheEnd) {
  // cause is matched as the start of the reported cause; it is empty for broken JSON, so the
  // parser's wording is not tied down.
  struct Case {
    std::string line;
    std::string cause;
  } cases[] = {
      {"{not json", ""},
      {R"({"type":"FOO","object":{}})", "got invalid watch event type: FOO"},
      {R"({"object":{}})", "got invalid watch event type: "},
      {R"({"type":"ADDED","object":"text"})", "unable to decode watch event: the event carries no object"},
      {R"({"type":"ADDED","object":null})", "unable to decode watch event: the event carries no object"},
      {R"({"type":"ADDED","object":{"kind":"Pod","apiVersion":"v1","metadata":{"labels":{"a":1}}}})",
       "unable to decode watch event: failed to convert unstructured object: metadata.labels must be a map of strings"},
  };
  for (const auto& c : cases) {
    auto s = Open();
    // A good event follows each bad line, so the final check can tell a real end from a skipped
    // line.
    s.body->Write(c.line + "\n" + R"({"type":"ADDED","object":{"metadata":{"name":"later"}}})" + "\n");
    s.body->End();
    auto ev = s.watcher->Next();
    ASSERT_TRUE(ev.has_value()) << c.line;
    EXPECT_EQ(ev->type, EventType::kError) << c.line;
    auto st = ApiStatus::FromJson(ev->object->Doc());
    EXPECT_EQ(st.code, 500);
    EXPECT_EQ(st.reason, "InternalError");
    EXPECT_TRUE(st.message.starts_with(
        "an error on the server (\"unable to decode an event from the watch stream: " + c.cause))
        << st.message;
    ASSERT_TRUE(st.details.has_value());
    // The decoding cause is appended last, hence back().
    EXPECT_EQ(st.details->causes.back().type, "ClientWatchDecoding");
    EXPECT_FALSE(s.watcher->Next().has_value()) << c.line;  // the line after it is never read
  }
}

TEST(StreamWatcherTest, EndsAndFailures) {
  {  // a cut-off last line ends the watch quietly
    auto s = Open();
    // Without a newline this is tried only at the end of the body, where a decoding error is
    // dropped instead of becoming an event.
    s.body->Write(R"({"type":"ADDED","obj)");
    s.body->End();
    EXPECT_FALSE(s.watcher->Next().has_value());
  }
  {  // a read failure is reported like a decode failure
    auto s = Open();
    // Nobody called Stop, so the failure has to reach the reader. Its text is wrapped in longer
    // messages, hence the search for a part.
    s.body->FailWith(Error("failed to encode watch event object: bad"));
    auto ev = s.watcher->Next();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->type, EventType::kError);
    EXPECT_NE(ApiStatus::FromJson(ev->object->Doc()).message.find("failed to encode watch event object: bad"),
              std::string::npos);
    EXPECT_FALSE(s.watcher->Next().has_value());
  }
  {  // an object without kind and no expected kind cannot be decoded
    // The line is valid JSON with a valid type; it fails only because there is no kind to stamp on
    // the object.
    auto s = Open(nullptr);
    s.body->Write(R"({"type":"ADDED","object":{"metadata":{"name":"x"}}})" "\n");
    auto ev = s.watcher->Next();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->type, EventType::kError);
  }
  {  // generic decoding keeps objects as they are
    auto s = Open(&kinds::Pod(), DecodeMode::kUnstructured);
    // The numeric label fails the typed conversion in the bad-line cases; generic mode skips that
    // conversion.
    s.body->Write(R"({"type":"ADDED","object":{"kind":"Pod","apiVersion":"v1","metadata":{"labels":{"a":1}}}})" "\n");
    auto ev = s.watcher->Next();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->type, EventType::kAdded);
    EXPECT_EQ(ev->object->Typed(), nullptr);
  }
}

TEST(StreamWatcherTest, StopFromAnotherThreadClosesTheBodyAndWakesNext) {
  auto s = Open();
  // Starts with a value, so the check below passes only if Next really returned nullopt.
  std::optional<WatchEvent> got = WatchEvent{};
  // The reader may or may not be blocked in Next when Stop runs; both orders must give nullopt.
  std::thread reader([&] { got = s.watcher->Next(); });
  s.watcher->Stop();
  reader.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(s.body->Closed());
  s.watcher->Stop();  // idempotent
  // An event written after Stop must not be handed out.
  s.body->Write(R"({"type":"ADDED","object":{"metadata":{"name":"x"}}})" "\n");
  EXPECT_FALSE(s.watcher->Next().has_value());
}

TEST(StreamWatcherTest, DestructionClosesTheBody) {
  // Shared with the forwarding body, so it outlives the watcher and can still be asked whether it
  // was closed.
  auto body = std::make_shared<PipeBody>();
  struct Forward : Body {
    std::shared_ptr<PipeBody> b;
    ReadResult Read(std::span<char> buf) override { return b->Read(buf); }
    Status Close() override { return b->Close(); }
  };
  auto fwd = std::make_unique<Forward>();
  fwd->b = body;
  { StreamWatcher w(std::move(fwd), &kinds::Pod()); }
  EXPECT_TRUE(body->Closed());
}

TEST(QueueWatcherTest, DeliversInOrderAndStops) {
  QueueWatcher w(2);
  ASSERT_TRUE(w.Push({EventType::kAdded, ApiStatus{}.ToObject()}));
  ASSERT_TRUE(w.Push({EventType::kModified, ApiStatus{}.ToObject()}));
  // A third push waits for room; Stop releases it and it reports the drop.
  bool pushed = true;
  std::thread producer([&] { pushed = w.Push({EventType::kDeleted, nullptr}); });
  // Frees one of the two places, which is what lets the third push finish before the join.
  EXPECT_EQ(w.Next()->type, EventType::kAdded);
  producer.join();
  EXPECT_TRUE(pushed);  // room was made by the Next above
  w.Stop();
  // The MODIFIED and DELETED events are still queued here, and Stop makes Next pass over them.
  EXPECT_FALSE(w.Next().has_value());
  EXPECT_FALSE(w.Push({EventType::kAdded, nullptr}));

  QueueWatcher closed(4);
  // The queue does not look inside events, so a null object is enough.
  ASSERT_TRUE(closed.Push({EventType::kAdded, nullptr}));
  closed.Close();
  EXPECT_TRUE(closed.Next().has_value());  // what was queued is still handed out
  EXPECT_FALSE(closed.Next().has_value());
}

TEST(QueueWatcherTest, StopReleasesABlockedPush) {
  QueueWatcher w(1);
  ASSERT_TRUE(w.Push({EventType::kAdded, nullptr}));
  bool pushed = true;
  std::thread producer([&] { pushed = w.Push({EventType::kAdded, nullptr}); });
  // No Next is called, so only Stop can release the producer. The push returns false whether it
  // was already waiting or had not yet begun.
  w.Stop();
  producer.join();
  EXPECT_FALSE(pushed);
}

// Builds an ADDED event for a v1 Pod in which only the name varies, so the tests tell events apart
// by name.
WatchEvent Named(std::string name) {
  return {EventType::kAdded, *Object::FromJson(Json{{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", name}}}})};
}

// The source never waits for the reader; the reader gets every event in order, then the end.
TEST(PushWatcherTest, PushNeverWaitsAndCloseDrains) {
  PushWatcher w;
  // Everything runs on one thread with no reader, so a push that waited for room would hang here.
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(w.Push(Named("p" + std::to_string(i))));
  EXPECT_EQ(w.Queued(), 500u);
  w.Close();
  // Refused rather than queued: the loop below ends at p499 and the next call reports the end.
  EXPECT_FALSE(w.Push(Named("late")));
  for (int i = 0; i < 500; ++i) {
    auto ev = w.Next();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->object->Name(), "p" + std::to_string(i));
  }
  EXPECT_FALSE(w.Next().has_value());
}

// Stop drops what is queued, wakes a waiting reader and tells the source once.
TEST(PushWatcherTest, StopDropsWakesAndTellsTheSourceOnce) {
  int stops = 0;
  auto w = std::make_shared<PushWatcher>([&] { ++stops; });
  EXPECT_TRUE(w->Push(Named("a")));
  ASSERT_TRUE(w->Next().has_value());
  // No push uses this name, so finding "b" later proves that the reader replaced it.
  std::optional<WatchEvent> got = Named("unset");
  std::thread reader([&] { got = w->Next(); });
  w->Push(Named("b"));
  // Joined before got is read, because the reader thread writes it.
  reader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->object->Name(), "b");

  std::thread blocked([&] { got = w->Next(); });
  w->Stop();
  blocked.join();
  EXPECT_FALSE(got.has_value());
  w->Stop();
  // Still one after the second Stop, which returns early.
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(w->Push(Named("c")));
  EXPECT_EQ(w->Queued(), 0u);
  // An owner of a shared watcher stops it when it goes away.
  int owned_stops = 0;
  auto shared = std::make_shared<PushWatcher>([&] { ++owned_stops; });
  { auto owner = OwnSharedWatcher(shared); }
  EXPECT_TRUE(shared->Stopped());
  EXPECT_EQ(owned_stops, 1);
}

// A sink gets what was queued, then each event as it is pushed, then the end, in order.
TEST(PushWatcherTest, DeliversToASinkInOrder) {
  PushWatcher w;
  w.Push(Named("a"));
  std::vector<std::string> seen;
  // The queued "a" is delivered inside this call. Everything stays on one thread, so seen needs no
  // lock and is up to date when each call returns.
  ASSERT_TRUE(
      w.Deliver([&](std::optional<WatchEvent> ev) { seen.push_back(ev ? std::string(ev->object->Name()) : "<end>"); }));
  // Refused because the first sink is in place.
  EXPECT_FALSE(w.Deliver([](std::optional<WatchEvent>) {}));
  w.Push(Named("b"));
  EXPECT_EQ(w.Queued(), 0u);
  w.Close();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "<end>"}));

  // After Stop the sink hears nothing more.
  PushWatcher stopped;
  int calls = 0;
  ASSERT_TRUE(stopped.Deliver([&](std::optional<WatchEvent>) { ++calls; }));
  stopped.Stop();
  EXPECT_FALSE(stopped.Push(Named("c")));
  // Close still tries to drain to the sink, but the loop does not run once the watcher is stopped,
  // so not even the end is sent.
  stopped.Close();
  EXPECT_EQ(calls, 0);
  // A watcher read by Next cannot deliver.
  QueueWatcher q(1);
  EXPECT_FALSE(q.Deliver([](std::optional<WatchEvent>) {}));
}

// One decoding for both sources: a kind taken from the reader's, typed known kinds, Status
// kept a Status, generic objects for dynamic readers.
TEST(DecodeWatchObjectTest, Forms) {
  auto bare = *Object::FromJson(Json{{"metadata", {{"name", "x"}}}});
  auto typed = DecodeWatchObject(bare, {&kinds::Pod(), DecodeMode::kTyped});
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ((*typed)->Typed(), &kinds::Pod());
  EXPECT_EQ((*typed)->Kind(), "Pod");
  auto missing = DecodeWatchObject(bare, {nullptr, DecodeMode::kTyped});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "Object 'Kind' is missing");

  // Starts from the typed result, so the object is parsed again from its text: the typed mark
  // goes, the stamped kind stays.
  auto generic = DecodeWatchObject(*typed, {&kinds::Pod(), DecodeMode::kUnstructured});
  ASSERT_TRUE(generic.has_value());
  EXPECT_EQ((*generic)->Typed(), nullptr);
  EXPECT_EQ((*generic)->Kind(), "Pod");

  ApiStatus st;
  st.status = "Failure";
  st.code = 410;
  // Pod is expected, but a Status names its own kind, so it is neither stamped nor converted as a
  // Pod.
  auto status = DecodeWatchObject(st.ToObject(), {&kinds::Pod(), DecodeMode::kTyped});
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE((*status)->IsStatus());
  EXPECT_EQ((*status)->Typed(), &kinds::Status());
}

TEST(EventTypeTest, Names) {
  // Each name must parse back to the value it came from.
  for (auto t : {EventType::kAdded, EventType::kModified, EventType::kDeleted, EventType::kBookmark, EventType::kError}) {
    EXPECT_EQ(ParseEventType(EventTypeName(t)), t);
  }
  EXPECT_FALSE(ParseEventType("added").has_value());
}

}  // namespace
}  // namespace velka::kube
