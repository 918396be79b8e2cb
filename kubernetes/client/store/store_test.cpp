#include "kubernetes/client/store/store.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include "shared/kvstore/jetstream.h"
#include "shared/nats/connection.h"
#include "shared/testing/log_capture.h"
#include "shared/testing/nats_test_server.h"

namespace velka::kclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const GroupVersionResource kPods{"", "v1", "pods"};
const GroupVersionResource kNamespaces{"", "v1", "namespaces"};
const GroupVersionResource kSecrets{"", "v1", "secrets"};

TEST(BucketForGVRTest, NamesAndKeys) {
  struct Case {
    std::string prefix;
    GroupVersionResource gvr;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"proxy-a1", kPods, "proxy-a1_core_v1_pods"},
           {"proxy-a1", kNamespaces, "proxy-a1_core_v1_namespaces"},
           {"proxy-a1", {"batch", "v1", "jobs"}, "proxy-a1_batch_v1_jobs"},
           {"proxy-a1", {"storage.k8s.io", "v1", "storageclasses"}, "proxy-a1_storage_k8s_io_v1_storageclasses"},
           {"proxy-a1", {"agent.quillmesh", "v1alpha1", "databaseclusters"},
            "proxy-a1_agent_quillmesh_v1alpha1_databaseclusters"},
           // The prefix is taken as it is: only the resource part loses its dots.
           {"proxy-a.b", {"batch", "v1", "jobs"}, "proxy-a.b_batch_v1_jobs"},
           {"", kPods, "core_v1_pods"},
       }) {
    EXPECT_EQ(BucketForGVR(c.prefix, c.gvr), c.want) << c.want;
  }
  EXPECT_EQ(StoreKey("shop", "web-1"), "shop/web-1");
  EXPECT_EQ(StoreKey("", "shop"), "shop");
}

TEST(JetStreamStoreTest, NeedsADriver) {
  auto store = NewJetStreamStore(nullptr, "proxy-a1");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message(), "kvstore driver cannot be nil");
}

// A real server; each test gets its own connection, driver and agent prefix.
class JetStreamStoreKVTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new velka::testing::NatsTestServer();
    ASSERT_TRUE(server_->Ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->Ok());
    auto nc = nats::Connect(server_->Url(), "kvstore");
    ASSERT_TRUE(nc) << nc.error().Message();
    nc_ = *nc;
    auto driver = kvstore::NewJetStreamDriver(nc_);
    ASSERT_TRUE(driver) << driver.error().Message();
    driver_ = *driver;
    prefix_ = "proxy-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto store = NewJetStreamStore(driver_, prefix_);
    ASSERT_TRUE(store);
    store_ = *store;
  }
  void TearDown() override {
    store_.reset();
    driver_.reset();
    natsConnection_Destroy(nc_);
  }

  // The keys of a bucket as the driver sees them.
  std::vector<std::string> BucketKeys(const GroupVersionResource& gvr) {
    auto kv = driver_->Bucket(BucketForGVR(prefix_, gvr));
    EXPECT_TRUE(kv);
    auto keys = (*kv)->Keys(Context::Background(), {});
    EXPECT_TRUE(keys);
    return keys ? keys->Keys : std::vector<std::string>{};
  }

  // Messages ever written to the resource's bucket (its stream's last sequence).
  uint64_t Written(const GroupVersionResource& gvr) {
    jsCtx* js = nullptr;
    EXPECT_EQ(natsConnection_JetStream(&js, nc_, nullptr), NATS_OK);
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    const std::string stream = "KV_" + BucketForGVR(prefix_, gvr);
    uint64_t n = 0;
    if (js_GetStreamInfo(&si, js, stream.c_str(), nullptr, &jerr) == NATS_OK) {
      n = si->State.LastSeq;
      jsStreamInfo_Destroy(si);
    }
    jsCtx_Destroy(js);
    return n;
  }

  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  static velka::testing::NatsTestServer* server_;
  natsConnection* nc_ = nullptr;
  std::shared_ptr<kvstore::Driver> driver_;
  std::string prefix_;
  std::shared_ptr<Store> store_;
};

velka::testing::NatsTestServer* JetStreamStoreKVTest::server_ = nullptr;

TEST_F(JetStreamStoreKVTest, PutListDeleteByNamespace) {
  ASSERT_TRUE(store_->Put(kPods, "shop", "web-1", R"({"n":1})"));
  ASSERT_TRUE(store_->Put(kPods, "shop", "web-2", R"({"n":2})"));
  ASSERT_TRUE(store_->Put(kPods, "shopping", "web-3", R"({"n":3})"));
  // A cluster-scoped key that looks like the namespace is not part of it.
  ASSERT_TRUE(store_->Put(kPods, "", "shop", R"({"n":4})"));
  // Overwrite.
  ASSERT_TRUE(store_->Put(kPods, "shop", "web-1", R"({"n":5})"));

  EXPECT_THAT(BucketKeys(kPods), UnorderedElementsAre("shop/web-1", "shop/web-2", "shopping/web-3", "shop"));
  auto shop = store_->List(kPods, "shop");
  ASSERT_TRUE(shop) << shop.error().Message();
  EXPECT_THAT(Sorted(*shop), ElementsAre(R"({"n":2})", R"({"n":5})"));
  auto all = store_->List(kPods, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  auto keys = store_->Keys(kPods, "shop");
  ASSERT_TRUE(keys);
  EXPECT_THAT(*keys, UnorderedElementsAre("shop/web-1", "shop/web-2"));

  ASSERT_TRUE(store_->Delete(kPods, "shop", "web-1"));
  EXPECT_THAT(BucketKeys(kPods), UnorderedElementsAre("shop/web-2", "shopping/web-3", "shop"));

  // Deleting what is not there is a failure that keeps the driver's sentinel.
  auto missing = store_->Delete(kPods, "shop", "web-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "jetstream delete failed: kvstore: key not found");
  EXPECT_TRUE(Is(missing.error(), kvstore::ErrKeyNotFound()));

  // An untouched resource reads as empty by every read, and reading it makes no bucket.
  const std::string namespaces = BucketForGVR(prefix_, kNamespaces);
  auto none = store_->List(kNamespaces, "");
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
  auto no_keys = store_->Keys(kNamespaces, "");
  ASSERT_TRUE(no_keys);
  EXPECT_THAT(*no_keys, IsEmpty());
  auto decoded = store_->ListDecoded(kNamespaces, "", 2, [](size_t, std::vector<std::string>&) { FAIL(); });
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, 0u);
  EXPECT_EQ(driver_->Find(namespaces).value(), nullptr);
  EXPECT_TRUE(store_->Cleanup());
  // The store stays usable after Cleanup, and the first write makes the bucket.
  EXPECT_TRUE(store_->Put(kNamespaces, "", "shop", "{}"));
  EXPECT_NE(driver_->Find(namespaces).value(), nullptr);
  EXPECT_THAT(*store_->List(kNamespaces, ""), ElementsAre("{}"));
}

TEST_F(JetStreamStoreKVTest, BadBucketNameFailsBeforeTheServer) {
  auto store = NewJetStreamStore(driver_, "proxy-a.b");
  ASSERT_TRUE(store);
  auto st = (*store)->Put(kPods, "ns", "n", "{}");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("failed to get bucket \"proxy-a.b_core_v1_pods\": "));
  auto list = (*store)->List(kPods, "");
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), ::testing::StartsWith("failed to get bucket "));
}

TEST_F(JetStreamStoreKVTest, SecretsAreNeverWritten) {
  auto st = store_->Put(kSecrets, "ns", "creds", R"({"data":{"password":"c2VjcmV0"}})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "jetstream put failed: secrets are not written to the persistent store");
  std::vector<StoreEntry> entries{{"ns", "a", "{}"}};
  auto many = store_->PutMany(kSecrets, entries);
  ASSERT_EQ(many.size(), 1u);
  EXPECT_FALSE(many[0]);
  EXPECT_THAT(BucketKeys(kSecrets), IsEmpty());
}

TEST_F(JetStreamStoreKVTest, PutManyThenPruneWhatACompleteListNoLongerHolds) {
  std::vector<StoreEntry> entries;
  for (int i = 0; i < 100; ++i) {
    entries.push_back({i % 2 == 0 ? "a" : "b", "pod-" + std::to_string(i), "{\"i\":" + std::to_string(i) + "}"});
  }
  auto results = store_->PutMany(kPods, entries);
  ASSERT_EQ(results.size(), entries.size());
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().Message();
  auto all = store_->List(kPods, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 100u);

  // A complete list of namespace "a" that no longer holds pod-0 and pod-2: only those go, and
  // namespace "b" is not touched.
  std::set<std::string, std::less<>> keep;
  for (int i = 4; i < 100; i += 2) keep.insert("a/pod-" + std::to_string(i));
  auto pruned = store_->Prune(kPods, "a", keep);
  ASSERT_TRUE(pruned) << pruned.error().Message();
  EXPECT_EQ(*pruned, 2u);
  ASSERT_TRUE(store_->Flush(Context::Background()));
  auto keys = store_->Keys(kPods, "");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 98u);
  EXPECT_EQ(std::count(keys->begin(), keys->end(), "a/pod-0"), 0);
  EXPECT_EQ(std::count(keys->begin(), keys->end(), "b/pod-1"), 1);

  // A complete all-namespace list with nothing left empties the resource.
  pruned = store_->Prune(kPods, "", {});
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 98u);
  ASSERT_TRUE(store_->Flush(Context::Background()));
  EXPECT_THAT(BucketKeys(kPods), IsEmpty());

  // Cluster-scoped keys are names.
  ASSERT_TRUE(store_->Put(kNamespaces, "", "keep", "{}"));
  ASSERT_TRUE(store_->Put(kNamespaces, "", "gone", "{}"));
  pruned = store_->Prune(kNamespaces, "", {"keep"});
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1u);
  ASSERT_TRUE(store_->Flush(Context::Background()));
  EXPECT_THAT(BucketKeys(kNamespaces), ElementsAre("keep"));
}

// A prune off the caller's thread drops what a complete list no longer holds, in its namespace
// only, and leaves a key that a change made after the prune began wrote: the change wins
// whenever the bucket's keys are read.
TEST_F(JetStreamStoreKVTest, PruneLaterLeavesWhatALaterChangeWrote) {
  std::vector<StoreEntry> entries;
  for (int i = 0; i < 2000; ++i) entries.push_back({"shop", fmt::format("pod-{:04}", i), "{}"});
  entries.push_back({"other", "pod-0000", "{}"});
  for (const auto& st : store_->PutMany(kPods, entries)) ASSERT_TRUE(st);

  // A new process, which has not read the bucket: the prune reads its keys.
  auto again = NewJetStreamStore(driver_, prefix_);
  ASSERT_TRUE(again);
  Store& store = **again;
  ASSERT_TRUE(store.PruneLater(kPods, "shop", {"shop/pod-0000", "shop/pod-0001"}));
  ASSERT_TRUE(store.Write(kPods, "shop", "pod-1999", "5", R"({"v":5})"));
  ASSERT_TRUE(store.Write(kPods, "shop", "pod-2000", "1", R"({"v":1})"));
  ASSERT_TRUE(store.Flush(Context::Background()));
  EXPECT_THAT(Sorted(BucketKeys(kPods)),
              ElementsAre("other/pod-0000", "shop/pod-0000", "shop/pod-0001", "shop/pod-1999", "shop/pod-2000"));
  EXPECT_THAT(Sorted(*store.List(kPods, "shop")), ElementsAre(R"({"v":1})", R"({"v":5})", "{}", "{}"));

  // Once the bucket was read whole its keys are known: a prune reads nothing, and deletes only
  // what the bucket holds.
  ASSERT_TRUE(store.List(kPods, ""));
  const uint64_t written = Written(kPods);
  ASSERT_TRUE(store.Erase(kPods, "shop", "pod-2000"));
  ASSERT_TRUE(store.PruneLater(kPods, "", {"shop/pod-0000", "shop/pod-1999"}));
  ASSERT_TRUE(store.Flush(Context::Background()));
  EXPECT_THAT(Sorted(BucketKeys(kPods)), ElementsAre("shop/pod-0000", "shop/pod-1999"));
  EXPECT_EQ(Written(kPods), written + 3);
}

TEST_F(JetStreamStoreKVTest, QueuedWritesReachTheBucketOncePerChange) {
  const Context bg = Context::Background();
  ASSERT_TRUE(store_->Write(kPods, "shop", "web-1", "1", R"({"v":1})"));
  ASSERT_TRUE(store_->Write(kPods, "shop", "web-1", "1", R"({"v":1})"));  // the same state again
  ASSERT_TRUE(store_->Write(kPods, "shop", "web-2", "1", R"({"w":1})"));
  ASSERT_TRUE(store_->Flush(bg));
  EXPECT_EQ(Written(kPods), 2u);
  EXPECT_THAT(Sorted(*store_->List(kPods, "shop")), ElementsAre(R"({"v":1})", R"({"w":1})"));

  ASSERT_TRUE(store_->Write(kPods, "shop", "web-1", "1", R"({"v":1})"));  // held already
  ASSERT_TRUE(store_->Flush(bg));
  EXPECT_EQ(Written(kPods), 2u);

  ASSERT_TRUE(store_->Write(kPods, "shop", "web-1", "2", R"({"v":2})"));
  ASSERT_TRUE(store_->Erase(kPods, "shop", "web-2"));
  ASSERT_TRUE(store_->Flush(bg));
  EXPECT_EQ(Written(kPods), 4u);
  EXPECT_THAT(*store_->List(kPods, ""), ElementsAre(R"({"v":2})"));

  // Secrets stay out of the store on this path too.
  EXPECT_FALSE(store_->Write(kSecrets, "ns", "creds", "1", "{}"));
}

// A queued value is written as it was when queued: copied when the caller's buffer is its own,
// kept alive by its owner when one is given, however the caller's references change meanwhile.
TEST_F(JetStreamStoreKVTest, AQueuedValueOutlivesTheCallersBuffer) {
  std::string buffer = R"({"copied":1})";
  ASSERT_TRUE(store_->Write(kPods, "shop", "copied", "1", buffer));
  buffer.assign(buffer.size(), 'x');
  auto owned = std::make_shared<const std::string>(R"({"owned":1})");
  std::vector<StoreWrite> writes{{"shop", "owned", "1", *owned, owned}};
  EXPECT_TRUE(store_->WriteAll(kPods, writes).empty());
  std::weak_ptr<const std::string> watched = owned;
  writes.clear();
  owned.reset();
  ASSERT_TRUE(store_->Flush(Context::Background()));
  EXPECT_THAT(Sorted(*store_->List(kPods, "shop")), ElementsAre(R"({"copied":1})", R"({"owned":1})"));
  EXPECT_TRUE(watched.expired());
}

// The store tells versions apart exactly, whatever their form: a state it holds is not written
// again, and any other version is.
TEST_F(JetStreamStoreKVTest, VersionsAreToldApartExactly) {
  const Context bg = Context::Background();
  struct Step {
    std::string version;
    bool written;
  };
  const std::vector<Step> steps = {
      {"7", true},     {"7", false},   {"07", true},  {"07", false}, {"7", true},
      {"0", true},     {"0", false},   {"sha256:ab", true}, {"sha256:ab", false}, {"sha256:ac", true},
      {"123456789012345678", true},    {"123456789012345678", false},
      {"1234567890123456789", true},   {"1234567890123456789", false},
      {"12345678901234567890123", true}, {"12345678901234567890124", true},
  };
  size_t written = Written(kPods);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(store_->Write(kPods, "shop", "web", steps[i].version, fmt::format(R"({{"step":{}}})", i)));
    ASSERT_TRUE(store_->Flush(bg));
    if (steps[i].written) ++written;
    EXPECT_EQ(Written(kPods), written) << steps[i].version;
  }
}

TEST_F(JetStreamStoreKVTest, WhatWasReadIsNotWrittenBack) {
  const Context bg = Context::Background();
  ASSERT_TRUE(store_->Put(kPods, "shop", "web-1", R"({"v":1})"));
  ASSERT_TRUE(store_->Put(kPods, "shop", "web-2", R"({"w":1})"));
  // A new process reads the bucket and hears of its objects again from the informer.
  auto again = NewJetStreamStore(driver_, prefix_);
  ASSERT_TRUE(again);
  Store& store = **again;
  ASSERT_TRUE(store.List(kPods, ""));
  const std::vector<StoredVersion> held{{"shop/web-1", "1"}, {"shop/web-2", "1"}};
  store.Remember(kPods, held);
  ASSERT_TRUE(store.Write(kPods, "shop", "web-1", "1", R"({"v":1})"));
  ASSERT_TRUE(store.Write(kPods, "shop", "web-2", "1", R"({"w":1})"));
  ASSERT_TRUE(store.Erase(kPods, "shop", "never-stored"));
  ASSERT_TRUE(store.Flush(bg));
  EXPECT_EQ(Written(kPods), 2u);

  ASSERT_TRUE(store.Write(kPods, "shop", "web-2", "7", R"({"w":7})"));
  ASSERT_TRUE(store.Flush(bg));
  EXPECT_EQ(Written(kPods), 3u);
}

// A restart reads a bucket once and decodes it on other threads as the values arrive: every
// value reaches the decoder once, with its place in the store's order, and the keys read count
// as the bucket's whole content.
TEST_F(JetStreamStoreKVTest, ListDecodedHandsEveryValueOnceWithItsPlace) {
  std::vector<StoreEntry> entries;
  for (int i = 0; i < 2500; ++i) {
    entries.push_back(StoreEntry{i % 2 == 0 ? "even" : "odd", fmt::format("pod-{:04}", i), fmt::format(R"({{"i":{}}})", i)});
  }
  for (const auto& st : store_->PutMany(kPods, entries)) ASSERT_TRUE(st);
  const uint64_t written = Written(kPods);

  auto again = NewJetStreamStore(driver_, prefix_);
  ASSERT_TRUE(again);
  Store& store = **again;
  auto want = store.List(kPods, "");
  ASSERT_TRUE(want);
  for (const char* ns : {"", "odd"}) {
    std::mutex mu;
    std::map<size_t, std::vector<std::string>> got;
    std::set<std::thread::id> threads;
    auto n = store.ListDecoded(kPods, ns, 4, [&](size_t first, std::vector<std::string>& values) {
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
      EXPECT_TRUE(got.emplace(first, values).second) << first;
    });
    ASSERT_TRUE(n) << n.error().Message();
    std::vector<std::string> joined;
    for (const auto& [first, values] : got) {
      EXPECT_EQ(first, joined.size());
      joined.insert(joined.end(), values.begin(), values.end());
    }
    EXPECT_EQ(*n, joined.size());
    if (*ns == '\0') {
      EXPECT_EQ(joined, *want);
      EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    } else {
      EXPECT_EQ(joined.size(), 1250u);
      EXPECT_EQ(Sorted(joined), Sorted(*store.List(kPods, "odd")));
    }
  }
  // The whole bucket was read: a delete of a key it never held writes nothing.
  ASSERT_TRUE(store.Erase(kPods, "even", "never-stored"));
  ASSERT_TRUE(store.Flush(Context::Background()));
  EXPECT_EQ(Written(kPods), written);
}

// The threads of this process, as the kernel counts them.
size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Many agents, each with resource types of its own, write through writers they share: the
// threads do not grow with the stores, and every store's changes still arrive.
TEST_F(JetStreamStoreKVTest, StoresShareTheirWriters) {
  std::vector<std::shared_ptr<Store>> stores;
  for (int a = 0; a < 40; ++a) {
    auto store = NewJetStreamStore(driver_, fmt::format("{}-{}", prefix_, a));
    ASSERT_TRUE(store);
    stores.push_back(*store);
  }
  const size_t before = ProcessThreads();
  size_t most = before;
  for (int round = 0; round < 3; ++round) {
    for (auto& store : stores) {
      for (const auto& gvr : {kPods, kNamespaces}) {
        for (int i = 0; i < 20; ++i) {
          ASSERT_TRUE(store->Write(gvr, "", fmt::format("o-{}", i), std::to_string(round), R"({"r":1})"));
        }
      }
      most = std::max(most, ProcessThreads());
    }
  }
  for (auto& store : stores) {
    ASSERT_TRUE(store->Flush(Context::Background()));
    most = std::max(most, ProcessThreads());
  }
  // A few writers, the acknowledgement thread of the context each publishes with, and the
  // library's shared delivery: a fixed handful, where a thread per store made it 40 and more.
  EXPECT_LE(most - before, 12u);
  for (int a = 0; a < 40; a += 13) {
    auto kv = driver_->Bucket(BucketForGVR(fmt::format("{}-{}", prefix_, a), kNamespaces));
    ASSERT_TRUE(kv);
    auto keys = (*kv)->Keys(Context::Background(), {});
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->Keys.size(), 20u);
  }
}

// A bucket whose first batch waits for the test and then fails; later batches succeed.
class FlakyKV final : public kvstore::KVStore {
 public:
  Status Close() override { return Ok(); }
  Result<kvstore::Revision> Delete(const Context&, std::string_view, const kvstore::WriteOpts&) override {
    return Fail("unused");
  }
  Result<kvstore::GetResult> Get(const Context&, std::string_view) override { return Fail("unused"); }
  Result<kvstore::KeysResult> Keys(const Context&, const kvstore::ListOptions&) override { return Fail("unused"); }
  Result<kvstore::ListResult> List(const Context&, const kvstore::ListOptions&) override { return Fail("unused"); }
  Result<kvstore::Revision> Put(const Context&, std::string_view, std::string_view, const kvstore::WriteOpts&) override {
    return Fail("unused");
  }
  std::vector<Status> WriteBatch(const Context&, std::span<const kvstore::WriteOp> ops) override {
    std::unique_lock lk(mu);
    const bool first = batches++ == 0;
    for (const auto& op : ops) seen.push_back(op.Key + "=" + (op.Delete ? std::string("deleted") : std::string(op.Value)));
    in_first = first;
    cv.notify_all();
    if (first) {
      cv.wait(lk, [this] { return release; });
      in_first = false;
      return std::vector<Status>(ops.size(), Fail("connection lost"));
    }
    for (const auto& op : ops) {
      if (op.Delete) {
        values.erase(op.Key);
      } else {
        values[op.Key] = op.Value;
      }
    }
    return std::vector<Status>(ops.size(), Ok());
  }

  std::mutex mu;
  std::condition_variable cv;
  int batches = 0;
  bool in_first = false;
  bool release = false;
  std::vector<std::string> seen;
  std::map<std::string, std::string> values;
};

class FlakyDriver final : public kvstore::Driver {
 public:
  Result<std::shared_ptr<kvstore::KVStore>> Bucket(std::string_view) override { return kv; }
  Result<std::shared_ptr<kvstore::KVStore>> Find(std::string_view) override { return kv; }
  Status Close() override { return Ok(); }
  std::shared_ptr<FlakyKV> kv = std::make_shared<FlakyKV>();
};

TEST(JetStreamStoreWriterTest, FailedWritesAreLoggedAndRetriedWithoutHoldingUpNewChanges) {
  velka::testing::LogCapture log;
  auto driver = std::make_shared<FlakyDriver>();
  auto store = NewJetStreamStore(driver, "proxy-a1");
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Write(kPods, "shop", "web-1", "1", "v1"));
  ASSERT_TRUE((*store)->Write(kPods, "shop", "web-2", "1", "w1"));
  {
    std::unique_lock lk(driver->kv->mu);
    driver->kv->cv.wait(lk, [&] { return driver->kv->in_first; });
  }
  // The first batch hangs; new changes are taken at once all the same.
  ASSERT_TRUE((*store)->Write(kPods, "shop", "web-1", "2", "v2"));
  {
    std::lock_guard lk(driver->kv->mu);
    driver->kv->release = true;
  }
  driver->kv->cv.notify_all();
  ASSERT_TRUE((*store)->Flush(Context::Background()));

  std::lock_guard lk(driver->kv->mu);
  EXPECT_THAT(driver->kv->values, ElementsAre(std::pair<const std::string, std::string>{"shop/web-1", "v2"},
                                              std::pair<const std::string, std::string>{"shop/web-2", "w1"}));
  // The failed v1 gave way to v2; w1 was tried again.
  EXPECT_EQ(std::count(driver->kv->seen.begin(), driver->kv->seen.end(), "shop/web-1=v1"), 1);
  EXPECT_EQ(std::count(driver->kv->seen.begin(), driver->kv->seen.end(), "shop/web-2=w1"), 2);
  EXPECT_THAT(log.Text(), HasSubstr("Failed to write objects to the persistent store, retrying"));
  EXPECT_THAT(log.Text(), HasSubstr("connection lost"));
}

// What one process wrote, another reads back after the server restarted on the same data.
TEST(JetStreamStoreRestartTest, ObjectsOutliveTheProcessAndTheServer) {
  std::string dir = velka::testing::MakeTempDir("velka-store-");
  {
    velka::testing::NatsTestServer server(dir);
    ASSERT_TRUE(server.Ok());
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, server.Url().c_str()), NATS_OK);
    {
      auto store = NewJetStreamStore(*kvstore::NewJetStreamDriver(nc), "proxy-a1");
      ASSERT_TRUE(store);
      ASSERT_TRUE((*store)->Put(kPods, "shop", "web-1", R"({"metadata":{"name":"web-1"}})"));
      ASSERT_TRUE((*store)->Put(kNamespaces, "", "shop", R"({"metadata":{"name":"shop"}})"));
    }
    natsConnection_Destroy(nc);
  }
  {
    velka::testing::NatsTestServer server(dir);
    ASSERT_TRUE(server.Ok());
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, server.Url().c_str()), NATS_OK);
    {
      auto store = NewJetStreamStore(*kvstore::NewJetStreamDriver(nc), "proxy-a1");
      ASSERT_TRUE(store);
      auto pods = (*store)->List(kPods, "shop");
      ASSERT_TRUE(pods) << pods.error().Message();
      EXPECT_THAT(*pods, ElementsAre(R"({"metadata":{"name":"web-1"}})"));
      auto nss = (*store)->List(kNamespaces, "");
      ASSERT_TRUE(nss);
      EXPECT_THAT(*nss, ElementsAre(R"({"metadata":{"name":"shop"}})"));
    }
    natsConnection_Destroy(nc);
  }
  velka::testing::RemoveTree(dir);
}

}  // namespace
}  // namespace velka::kclient
