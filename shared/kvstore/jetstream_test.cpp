/*
 * Runs the JetStream store against a live NATS server, through the Driver and KVStore interfaces,
 * and checks revision encoding and error identity without one. The fixture opens one server and
 * one connection for its whole suite, then gives each test a new driver and a bucket named after
 * the test, so keys written by one test don't show up in another. Expectations about listing order
 * rest on the order of last writes within a bucket. Tests that close a connection, or could lose
 * it, open their own so that the shared one stays usable.
 */
#include "shared/kvstore/jetstream.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "shared/kvstore/names.h"
#include "shared/testing/nats_test_server.h"

namespace velka::kvstore {
namespace {

// Used wherever a test sets no limit of its own on a call; the cancellation test derives its
// cancelled and expired contexts from it.
const Context kBg = Context::Background();

// With the most significant byte first and a fixed width, comparing two encoded revisions as
// strings gives the same order as comparing the numbers.
TEST(RevisionTest, BigEndianEightBytes) {
  // The explicit length matters: built from the bare literal, the string would end at the first
  // zero byte and be empty.
  EXPECT_EQ(uint64ToBytes(1), std::string("\0\0\0\0\0\0\0\x01", 8));
  EXPECT_EQ(uint64ToBytes(0x0102030405060708ull), "\x01\x02\x03\x04\x05\x06\x07\x08");
  struct Case {
    std::string bytes;
    uint64_t want;
  };
  // Decoding reports no error: input of any length but eight gives 0. The four-byte case ends in 5
  // yet yields 0, and so do the empty string and nine bytes, so a result of 0 can't be told from
  // an encoded zero.
  for (const auto& c : std::vector<Case>{{uint64ToBytes(0), 0},
                                         {uint64ToBytes(42), 42},
                                         {uint64ToBytes(UINT64_MAX), UINT64_MAX},
                                         {std::string("\0\0\0\x05", 4), 0},
                                         {"", 0},
                                         {std::string(9, '\x01'), 0}}) {
    EXPECT_EQ(bytesToUint64(c.bytes), c.want);
  }
}

// Is must find a sentinel by identity through any wrapping. Callers can therefore add context to
// an error without breaking checks such as the one for a missing key.
TEST(ErrorsTest, SentinelsKeepIdentityThroughWraps) {
  EXPECT_EQ(ErrKeyNotFound().Message(), "kvstore: key not found");
  EXPECT_EQ(ErrKeyExists().Message(), "kvstore: key already exists");
  EXPECT_EQ(ErrUnsupported().Message(), "kvstore: unsupported feature");
  Error wrapped = Wrap(Wrap(ErrKeyNotFound(), "load"), "handler");
  EXPECT_TRUE(Is(wrapped, ErrKeyNotFound()));
  EXPECT_FALSE(Is(wrapped, ErrKeyExists()));
  // The text equals the sentinel's, but the error was built separately, so it must not match;
  // comparing messages would wrongly accept it.
  EXPECT_FALSE(Is(Error("kvstore: key not found"), ErrKeyNotFound()));
}

// A real server and a driver over one connection, shared by the tests of this suite.
class JetStreamKVTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. A failed assertion returns from the function,
  // so no connection is attempted when the server did not start.
  static void SetUpTestSuite() {
    server_ = new velka::testing::NatsTestServer();
    ASSERT_TRUE(server_->Ok());
    ASSERT_EQ(natsConnection_ConnectTo(&nc_, server_->Url().c_str()), NATS_OK);
  }
  // By now each test's driver_ and kv_ are gone with their fixture object, so the connection
  // outlives them as the driver requires. It is destroyed before the server it talks to.
  static void TearDownTestSuite() {
    natsConnection_Destroy(nc_);
    nc_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    auto d = NewJetStreamDriver(nc_);
    ASSERT_TRUE(d) << d.error().Message();
    driver_ = *d;
    // A bucket of its own per test.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // PutGetRevisions, for example, gets the bucket "t-PutGetRevisions". Test names are C++
    // identifiers, so they can't bring in a dot or wildcard that the bucket name check refuses.
    // The large listing test spells its name out by hand and depends on this prefix.
    auto b = driver_->Bucket("t-" + name);
    ASSERT_TRUE(b) << b.error().Message();
    kv_ = *b;
  }

  // Static because the suite-level setup and teardown run without a fixture object; the tests
  // share these two and must leave the connection open.
  static velka::testing::NatsTestServer* server_;
  static natsConnection* nc_;
  std::shared_ptr<Driver> driver_;
  std::shared_ptr<KVStore> kv_;
};

velka::testing::NatsTestServer* JetStreamKVTest::server_ = nullptr;
natsConnection* JetStreamKVTest::nc_ = nullptr;

// A batch gives one result per operation, at the same index, and a refused operation does not stop
// those after it.
TEST_F(JetStreamKVTest, WriteBatchAppliesPutsAndDeletesInOrder) {
  ASSERT_TRUE(kv_->Put(kBg, "gone", "old"));
  // The third field marks a delete. Key "a" is written, deleted and written again, so only
  // in-order application leaves it at "three"; ".bad" sits before "empty" to show that the batch
  // carries on past a failure.
  std::vector<WriteOp> ops{{"a", "one"},        {"b", "two"},   {"a", "", true}, {"a", "three"},
                           {"gone", "", true}, {"never", "", true}, {".bad", "x"},  {"empty", ""}};
  auto results = kv_->WriteBatch(kBg, ops);
  ASSERT_EQ(results.size(), ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    // Deleting "never", which was not written before, counts as success here, whereas a single
    // Delete of such a key returns ErrKeyNotFound.
    EXPECT_EQ(results[i].has_value(), ops[i].Key != ".bad") << ops[i].Key;
  }
  struct Want {
    std::string key;
    std::optional<std::string> value;
  };
  // nullopt means the key must be reported as missing, while an empty string means it must exist
  // with an empty value. The two outcomes must stay distinct.
  for (const auto& w : std::vector<Want>{{"a", "three"}, {"b", "two"}, {"gone", std::nullopt},
                                         {"never", std::nullopt}, {"empty", ""}}) {
    auto got = kv_->Get(kBg, w.key);
    if (w.value) {
      ASSERT_TRUE(got) << w.key;
      EXPECT_EQ(got->Value, *w.value);
    } else {
      EXPECT_TRUE(!got && Is(got.error(), ErrKeyNotFound())) << w.key;
    }
  }
  auto keys = kv_->Keys(kBg, {});
  ASSERT_TRUE(keys);
  // Keys come back in order of last write, which here would be b, a, empty, because "a" was
  // rewritten after "b". Sorting keeps this check about membership only.
  std::sort(keys->Keys.begin(), keys->Keys.end());
  EXPECT_EQ(keys->Keys, (std::vector<std::string>{"a", "b", "empty"}));
}

TEST_F(JetStreamKVTest, PutGetRevisions) {
  auto r1 = kv_->Put(kBg, "a", "one");
  ASSERT_TRUE(r1) << r1.error().Message();
  // The value holds a zero byte in the middle, so any step that treated it as a C string would cut
  // it down to "t".
  auto r2 = kv_->Put(kBg, "b", std::string("t\0o", 3));
  ASSERT_TRUE(r2);
  auto r3 = kv_->Put(kBg, "a", "three");
  ASSERT_TRUE(r3);
  for (const auto* r : {&*r1, &*r2, &*r3}) EXPECT_EQ(r->size(), 8u);
  // Revisions grow across the whole bucket, not per key: the write to "b" falls between the two
  // writes to "a".
  EXPECT_LT(bytesToUint64(*r1), bytesToUint64(*r2));
  EXPECT_LT(bytesToUint64(*r2), bytesToUint64(*r3));

  auto a = kv_->Get(kBg, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Value, "three");
  // Get returns the same revision that the latest Put returned, so either can serve as the
  // expected revision of a later compare-and-set.
  EXPECT_EQ(a->Rev, *r3);
  auto b = kv_->Get(kBg, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Value, std::string("t\0o", 3));

  auto empty = kv_->Put(kBg, "empty", "");
  ASSERT_TRUE(empty);
  auto e = kv_->Get(kBg, "empty");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Value, "");

  auto missing = kv_->Get(kBg, "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrKeyNotFound()));
}

TEST_F(JetStreamKVTest, DeleteLeavesMarkerAndReturnsLastRevision) {
  auto put = kv_->Put(kBg, "k", "v");
  ASSERT_TRUE(put);
  auto del = kv_->Delete(kBg, "k");
  ASSERT_TRUE(del) << del.error().Message();
  // The revision returned is that of the value removed, not that of the delete marker written
  // after it.
  EXPECT_EQ(*del, *put);

  auto get = kv_->Get(kBg, "k");
  ASSERT_FALSE(get);
  EXPECT_TRUE(Is(get.error(), ErrKeyNotFound()));
  // A delete marker counts as no key, so a second delete fails just as it does for a key that was
  // never written.
  auto again = kv_->Delete(kBg, "k");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrKeyNotFound()));
  auto never = kv_->Delete(kBg, "never-written");
  ASSERT_FALSE(never);
  EXPECT_TRUE(Is(never.error(), ErrKeyNotFound()));

  auto keys = kv_->Keys(kBg, {});
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->Keys.empty());

  // A plain write brings the key back.
  ASSERT_TRUE(kv_->Put(kBg, "k", "v2"));
  EXPECT_EQ(kv_->Get(kBg, "k")->Value, "v2");
}

TEST_F(JetStreamKVTest, DeleteWithCASIsRefusedBeforeReading) {
  ASSERT_TRUE(kv_->Put(kBg, "k", "v"));
  const WriteOpt cas = [](WriteOptions& o) { o.CAS = uint64ToBytes(1); };
  // All three keys must give the same message. "k" is at revision 1, so even a matching revision
  // is refused; "absent" shows the key isn't looked up first, and "bad*key" shows the option is
  // checked before the key's syntax.
  for (const char* key : {"k", "absent", "bad*key"}) {
    auto r = kv_->Delete(kBg, key, {cas});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "CAS on delete is not supported in this library version");
  }
  EXPECT_EQ(kv_->Get(kBg, "k")->Value, "v");
}

TEST_F(JetStreamKVTest, PutIfAbsent) {
  ASSERT_TRUE(kv_->Put(kBg, "k", "first", {WithPutIfAbsent()}));
  // The loser of a put-if-absent gets the ErrKeyExists sentinel, which callers can test for, and
  // the stored value stays as it was.
  auto second = kv_->Put(kBg, "k", "second", {WithPutIfAbsent()});
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrKeyExists()));
  EXPECT_EQ(kv_->Get(kBg, "k")->Value, "first");

  // A deleted key counts as absent.
  ASSERT_TRUE(kv_->Delete(kBg, "k"));
  auto after = kv_->Put(kBg, "k", "third", {WithPutIfAbsent()});
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(kv_->Get(kBg, "k")->Value, "third");

  // Put-if-absent takes precedence over CAS.
  const WriteOpt cas = [](WriteOptions& o) { o.CAS = uint64ToBytes(999); };
  // Revision 999 matches nothing in this bucket, so the write could not succeed if the CAS option
  // were still applied.
  ASSERT_TRUE(kv_->Put(kBg, "fresh", "v", {cas, WithPutIfAbsent()}));
}

TEST_F(JetStreamKVTest, PutIfAbsentRaceHasExactlyOneWinner) {
  constexpr int kThreads = 2;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "race-" + std::to_string(round);
    // Every other round races over a delete marker rather than a key never written.
    if (round % 2 == 1) {
      ASSERT_TRUE(kv_->Put(kBg, key, "old"));
      ASSERT_TRUE(kv_->Delete(kBg, key));
    }
    std::atomic<int> wins{0}, exists{0}, other{0};
    // Holds both threads until each has started, so that their writes overlap as closely as
    // possible instead of running one after the other.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while threads run. The rest is captured
      // by reference, which holds because the threads are joined before the round's variables go
      // out of scope.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto r = kv_->Put(kBg, key, "writer-" + std::to_string(t), {WithPutIfAbsent()});
        if (r) ++wins;
        else if (Is(r.error(), ErrKeyExists())) ++exists;
        else ++other;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wins.load(), 1) << key;
    // The losing writer must see ErrKeyExists, also when racing over a delete marker; a raw
    // revision mismatch from the store would be counted in other and fail the test.
    EXPECT_EQ(exists.load(), kThreads - 1) << key;
    EXPECT_EQ(other.load(), 0) << key;
  }
}

TEST_F(JetStreamKVTest, CompareAndSet) {
  auto r1 = kv_->Put(kBg, "k", "v1");
  ASSERT_TRUE(r1);
  // Captures the revision by value, so the option does not depend on the lifetime of the argument
  // it was made from.
  const auto cas = [](Revision rev) { return WriteOpt([rev](WriteOptions& o) { o.CAS = rev; }); };

  auto ok = kv_->Put(kBg, "k", "v2", {cas(*r1)});
  ASSERT_TRUE(ok) << ok.error().Message();
  // The old revision no longer matches: the store's own error, not ErrKeyExists.
  auto stale = kv_->Put(kBg, "k", "v3", {cas(*r1)});
  ASSERT_FALSE(stale);
  EXPECT_FALSE(Is(stale.error(), ErrKeyExists()));
  EXPECT_NE(stale.error().Message().find("wrong last sequence"), std::string::npos) << stale.error().Message();
  EXPECT_EQ(kv_->Get(kBg, "k")->Value, "v2");

  // A revision that is not 8 bytes long means "never written".
  const Revision short_rev("\0\0\0\x01", 4);
  // The four bytes decode to 0, not 1, because of their length. "k" already has a history, so the
  // write is refused; "new" accepts the first such write and refuses the second.
  EXPECT_FALSE(kv_->Put(kBg, "k", "v4", {cas(short_rev)}));
  EXPECT_TRUE(kv_->Put(kBg, "new", "v", {cas(short_rev)}));
  EXPECT_FALSE(kv_->Put(kBg, "new", "v", {cas(short_rev)}));
}

TEST_F(JetStreamKVTest, KeysAndListByBytePrefix) {
  auto empty_keys = kv_->Keys(kBg, {});
  ASSERT_TRUE(empty_keys) << empty_keys.error().Message();
  EXPECT_TRUE(empty_keys->Keys.empty());
  auto empty_list = kv_->List(kBg, {});
  ASSERT_TRUE(empty_list) << empty_list.error().Message();
  EXPECT_TRUE(empty_list->Items.empty());

  for (const char* k : {"apple", "ns1/pod-a", "ns1/pod-b", "ns10/pod-c", "avocado", "b.a", "gone"}) {
    ASSERT_TRUE(kv_->Put(kBg, k, std::string("v-") + k));
  }
  ASSERT_TRUE(kv_->Delete(kBg, "gone"));
  ASSERT_TRUE(kv_->Put(kBg, "apple", "v-apple-2"));  // moves to the end of the store's order

  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  // Expected keys stand in order of last write, so "apple" comes last after its rewrite, and the
  // deleted "gone" is absent. A prefix is compared byte by byte and not by token: "ns1" also
  // matches "ns10/pod-c", while "ns1/" does not. "*" and ">" are plain characters here and match
  // nothing.
  const std::vector<Case> cases = {
      {"", {"ns1/pod-a", "ns1/pod-b", "ns10/pod-c", "avocado", "b.a", "apple"}},
      {"a", {"avocado", "apple"}},
      {"ns1/", {"ns1/pod-a", "ns1/pod-b"}},
      {"ns1", {"ns1/pod-a", "ns1/pod-b", "ns10/pod-c"}},
      {"b.", {"b.a"}},
      {"*", {}},
      {">", {}},
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("prefix " + c.prefix);
    auto keys = kv_->Keys(kBg, {c.prefix});
    ASSERT_TRUE(keys) << keys.error().Message();
    EXPECT_EQ(keys->Keys, c.want);
    // List must return the same keys in the same order as Keys, with the value and revision that
    // Get gives for each.
    auto list = kv_->List(kBg, {c.prefix});
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->Items.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& item = list->Items[i];
      EXPECT_EQ(item.Key, c.want[i]);
      auto got = kv_->Get(kBg, item.Key);
      ASSERT_TRUE(got);
      EXPECT_EQ(item.Value, got->Value);
      EXPECT_EQ(item.Rev, got->Rev);
    }
  }
}

TEST_F(JetStreamKVTest, ListsMoreThanTenThousandKeys) {
  // Filled with asynchronous publishes to the bucket's subjects, which is what a put is.
  constexpr int kCount = 10050;
  jsOptions jo;
  jsOptions_Init(&jo);
  // In milliseconds: how long a publish may block when too many earlier ones still await
  // acknowledgement. A burst of this size could otherwise fail on a slow machine.
  jo.PublishAsync.StallWait = 10000;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc_, &jo), NATS_OK);
  const std::string bucket = "t-ListsMoreThanTenThousandKeys";
  for (int i = 0; i < kCount; ++i) {
    // For i = 7 this gives "$KV.t-ListsMoreThanTenThousandKeys.key-00007". The bucket part must
    // equal the name built in SetUp, or the messages would miss the bucket that kv_ reads.
    const std::string subject = fmt::format("$KV.{}.key-{:05}", bucket, i);
    const std::string value = fmt::format("value-{}", i);
    ASSERT_EQ(js_PublishAsync(js, subject.c_str(), value.data(), static_cast<int>(value.size()), nullptr), NATS_OK);
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 30000;
  // Waits up to 30 seconds for the outstanding acknowledgements. Without it the context could be
  // destroyed, and the listing begin, before the last messages were stored.
  ASSERT_EQ(js_PublishAsyncComplete(js, &po), NATS_OK);
  jsCtx_Destroy(js);
  ASSERT_TRUE(kv_->Delete(kBg, "key-00007"));

  auto list = kv_->List(kBg, {});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->Items.size(), static_cast<size_t>(kCount - 1));
  // i walks the published numbers and j the listed items. They part at the deleted key: i = 8 is
  // compared with item 7. A single publisher filled the bucket, so the store's order is the
  // numeric one.
  for (int i = 0, j = 0; i < kCount; ++i) {
    if (i == 7) continue;
    const auto& item = list->Items[static_cast<size_t>(j++)];
    ASSERT_EQ(item.Key, fmt::format("key-{:05}", i));
    ASSERT_EQ(item.Value, fmt::format("value-{}", i));
    ASSERT_EQ(item.Rev.size(), 8u);
  }
  auto keys = kv_->Keys(kBg, {});
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(keys->Keys.size(), static_cast<size_t>(kCount - 1));
  // The zero padding keeps lower numbers out: key-00100 starts with "key-001", not "key-100".
  auto some = kv_->Keys(kBg, {"key-100"});
  ASSERT_TRUE(some);
  EXPECT_EQ(some->Keys.size(), 50u);  // key-10000 .. key-10049
}

TEST_F(JetStreamKVTest, BadKeysAreRefusedAndNeverWidenToWildcards) {
  // Two keys that "x.*" and "x.>" would cover as wildcards, so a pattern reaching the store as a
  // subject would have something to read or delete.
  ASSERT_TRUE(kv_->Put(kBg, "x.1", "v"));
  ASSERT_TRUE(kv_->Put(kBg, "x.2", "v"));
  struct Case {
    std::string key;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"x.*", R"(invalid key: character "*" is not allowed)"},
                                         {"x.>", R"(invalid key: character ">" is not allowed)"},
                                         {">", R"(invalid key: character ">" is not allowed)"},
                                         {"*", R"(invalid key: character "*" is not allowed)"},
                                         {"", "invalid key: empty"},
                                         {".x", R"(invalid key: starts with ".")"},
                                         {"x.", R"(invalid key: ends with ".")"},
                                         {"x..1", "invalid key: empty token (\"..\")"},
                                         {"a b", R"(invalid key: character " " is not allowed)"}}) {
    SCOPED_TRACE(c.key);
    auto get = kv_->Get(kBg, c.key);
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().Message(), c.want);
    auto del = kv_->Delete(kBg, c.key);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().Message(), c.want);
    auto put = kv_->Put(kBg, c.key, "v");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().Message(), c.want);
    auto create = kv_->Put(kBg, c.key, "v", {WithPutIfAbsent()});
    ASSERT_FALSE(create);
    EXPECT_EQ(create.error().Message(), c.want);
  }
  // Both keys are still there and nothing was added, so none of the refused calls had an effect.
  EXPECT_EQ(kv_->Keys(kBg, {})->Keys, (std::vector<std::string>{"x.1", "x.2"}));
}

// A subject over the server's control-line limit makes it close the whole connection, for every
// user of it; such names are refused before they are sent, and the longest valid ones work.
TEST(JetStreamNamesTest, OverlongNamesAreRefusedAndTheConnectionStaysUsable) {
  // Has a server and connection of its own, so a dropped connection would not make the other
  // suite's tests fail as well.
  velka::testing::NatsTestServer server;
  ASSERT_TRUE(server.Ok());
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, server.Url().c_str()), NATS_OK);
  auto driver = NewJetStreamDriver(nc);
  ASSERT_TRUE(driver) << driver.error().Message();
  auto bucket = (*driver)->Bucket("names");
  ASSERT_TRUE(bucket) << bucket.error().Message();
  ASSERT_TRUE((*bucket)->Put(kBg, "before", "v"));

  const std::string long_key(5000, 'k');
  auto get = (*bucket)->Get(kBg, long_key);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Message(), "invalid key: 5000 bytes, longer than 1024");
  auto put = (*bucket)->Put(kBg, long_key, "v");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "invalid key: 5000 bytes, longer than 1024");
  auto create = (*bucket)->Put(kBg, long_key, "v", {WithPutIfAbsent()});
  ASSERT_FALSE(create);
  auto del = (*bucket)->Delete(kBg, long_key);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "invalid key: 5000 bytes, longer than 1024");
  const std::string long_bucket(5000, 'b');
  auto opened = (*driver)->Bucket(long_bucket);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(),
            "failed to access bucket \"" + long_bucket + "\": invalid bucket name: 5000 bytes, longer than 252");

  // Checks the connection before and through a read: the oversized names must have been refused
  // locally, leaving the stored key reachable.
  EXPECT_EQ(natsConnection_Status(nc), NATS_CONN_STATUS_CONNECTED);
  EXPECT_EQ((*bucket)->Get(kBg, "before")->Value, "v");
  // The longest key in the bucket with the longest name: both names of one request line.
  auto widest = (*driver)->Bucket(std::string(kMaxBucketNameLength, 'w'));
  ASSERT_TRUE(widest) << widest.error().Message();
  // Exactly kMaxKeyLength bytes: the run of "k" is two short, and ".z" fills the rest while making
  // the key span two tokens.
  const std::string longest_key = std::string(kMaxKeyLength - 2, 'k') + ".z";
  ASSERT_TRUE((*widest)->Put(kBg, longest_key, "far")) << "the longest valid names reach the store";
  auto back = (*widest)->Get(kBg, longest_key);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Value, "far");
  EXPECT_TRUE((*widest)->Delete(kBg, longest_key));
  EXPECT_EQ((*widest)->Keys(kBg, {})->Keys, std::vector<std::string>{});
  EXPECT_EQ(natsConnection_Status(nc), NATS_CONN_STATUS_CONNECTED);
  natsConnection_Destroy(nc);
}

TEST_F(JetStreamKVTest, BucketCreatedOnFirstUseAndSharedAfter) {
  // Looking a bucket up never makes it.
  auto absent = driver_->Find("shared-bucket");
  ASSERT_TRUE(absent) << absent.error().Message();
  // A missing bucket is a successful result holding a null pointer, not an error, so callers must
  // check both. The second lookup below confirms that the first one created nothing.
  EXPECT_EQ(*absent, nullptr);
  EXPECT_EQ(driver_->Find("shared-bucket").value(), nullptr);
  auto first = driver_->Bucket("shared-bucket");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = driver_->Bucket("shared-bucket");
  ASSERT_TRUE(second);
  ASSERT_TRUE((*first)->Put(kBg, "k", "v"));
  EXPECT_EQ((*second)->Get(kBg, "k")->Value, "v");
  auto found = driver_->Find("shared-bucket");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Get(kBg, "k")->Value, "v");
  EXPECT_TRUE((*first)->Close());
  EXPECT_TRUE(driver_->Close());
  // Closing neither closes the connection nor the other store.
  EXPECT_EQ((*second)->Get(kBg, "k")->Value, "v");
}

TEST_F(JetStreamKVTest, BadBucketNameRefusedBeforeAnyRequest) {
  // A driver over a closed connection: any request would fail with a connection error.
  natsConnection* closed = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&closed, server_->Url().c_str()), NATS_OK);
  natsConnection_Close(closed);
  // Creating the driver succeeds even on a closed connection, so the errors checked below come
  // from the Bucket calls.
  auto d = NewJetStreamDriver(closed);
  ASSERT_TRUE(d) << d.error().Message();

  struct Case {
    std::string name;
    std::string want;
  };
  // The bucket name is quoted and escaped in the message, as the last case shows with its quote
  // and newline. Each message names a rule about names, not the connection, which proves that the
  // check runs first.
  for (const auto& c : std::vector<Case>{
           {"a.b", R"(failed to access bucket "a.b": invalid bucket name: character "." is not allowed)"},
           {"*", R"(failed to access bucket "*": invalid bucket name: character "*" is not allowed)"},
           {">", R"(failed to access bucket ">": invalid bucket name: character ">" is not allowed)"},
           {"", R"(failed to access bucket "": invalid bucket name: empty)"},
           {"a\"b\n", R"(failed to access bucket "a\"b\n": invalid bucket name: character "\"" is not allowed)"},
       }) {
    auto r = (*d)->Bucket(c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto valid = (*d)->Bucket("valid-name");
  ASSERT_FALSE(valid);
  // The counterpart to the cases above: a valid name passes the check and fails on the closed
  // connection. Only the start of the message is compared, since the rest comes from that failure.
  EXPECT_EQ(valid.error().Message().rfind("failed to access bucket \"valid-name\": ", 0), 0u)
      << valid.error().Message();
  natsConnection_Destroy(closed);
}

TEST_F(JetStreamKVTest, CallerContextBoundsEveryCall) {
  ASSERT_TRUE(kv_->Put(kBg, "k", "v"));
  auto [cancelled, cancel] = Context::WithCancel(kBg);
  cancel();
  // A timeout of zero has run out by the time it is used, so this context stands for a passed
  // deadline without any sleeping.
  auto [expired, release] = Context::WithTimeout(kBg, std::chrono::nanoseconds(0));

  // The two causes must stay distinguishable: each call has to return the sentinel that belongs to
  // its context.
  for (const auto& [ctx, want] : std::vector<std::pair<Context, Error>>{{cancelled, ErrCanceled()},
                                                                       {expired, ErrDeadlineExceeded()}}) {
    auto get = kv_->Get(ctx, "k");
    ASSERT_FALSE(get);
    EXPECT_TRUE(Is(get.error(), want));
    auto put = kv_->Put(ctx, "k", "changed");
    ASSERT_FALSE(put);
    EXPECT_TRUE(Is(put.error(), want));
    auto del = kv_->Delete(ctx, "k");
    ASSERT_FALSE(del);
    EXPECT_TRUE(Is(del.error(), want));
    auto keys = kv_->Keys(ctx, {});
    ASSERT_FALSE(keys);
    EXPECT_TRUE(Is(keys.error(), want));
    auto list = kv_->List(ctx, {});
    ASSERT_FALSE(list);
    EXPECT_TRUE(Is(list.error(), want));
  }
  release();
  // The value is unchanged, so neither the puts nor the deletes made with a finished context
  // reached the store.
  EXPECT_EQ(kv_->Get(kBg, "k")->Value, "v");
}

}  // namespace
}  // namespace velka::kvstore
