/*
 * Exercises the repository at two levels. RepositoryTest runs it over real storage on a NATS test
 * server and uses RawBucket to inspect or plant the stored keys directly. The CollectionLocks
 * tests swap in ScriptedStorage, whose mutex, condition variable and flags let a test hold a save
 * open and see which reads get through meanwhile.
 */
#include "proxy/repository/repository.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "proxy/models/agent.h"
#include "proxy/storage/storage.h"
#include "proxy/testing/raw_bucket.h"
#include "shared/base/json.h"
#include "shared/testing/nats_test_server.h"

namespace velka::repository {
namespace {

using storage::RecordStorage;
using velka::testing::NatsTestServer;
using velka::testing::RawBucket;

// Reduces records to their IDs in the order given, so comparisons check order as well as content.
std::vector<std::string> Ids(const std::vector<Record>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.ID);
  return ids;
}

// A repository over the real component storage on a real server.
class RepositoryTest : public ::testing::Test {
 protected:
  // The bucket must exist before the storage is opened on it, and the repository comes last
  // because it is built on that storage. ASSERT stops the setup at the first step that fails.
  void SetUp() override {
    ASSERT_TRUE(server_.Ok());
    bucket_ = std::make_unique<RawBucket>(server_.Url(), "dapr-state");
    ASSERT_TRUE(bucket_->Ok());
    // The prefix app|| shows up in the bucket as "app.", so the record a1 is found under app.a1.
    auto s = storage::NewStorage("dapr_component", {{"storeType", "jetstream"},
                                                    {"natsURL", server_.Url()},
                                                    {"bucket", "dapr-state"},
                                                    {"keyPrefix", "app||"}});
    ASSERT_TRUE(s) << s.error().Message();
    storage_ = *s;
    repo_ = New(storage_);
  }

  NatsTestServer server_;
  std::unique_ptr<RawBucket> bucket_;
  std::shared_ptr<storage::StorageInterface> storage_;
  std::shared_ptr<Repository> repo_;
};

TEST_F(RepositoryTest, HoldsExactlyTheThreeCollections) {
  for (auto name : {AgentRecords, AgentCredentialsRecords, UserDataRecords}) {
    auto c = repo_->Collection(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(dynamic_cast<Collection&>(*c).ListKey(), name);
    EXPECT_EQ(dynamic_cast<Collection&>(*c).Mode(), CollectionMode::Storage);
  }
  EXPECT_EQ(repo_->Collection("agents"), nullptr);
  EXPECT_EQ(repo_->Collection(""), nullptr);
  // The name is taken, so the memory mode and null template passed here have no effect and the
  // existing storage-mode collection comes back.
  auto existing = repo_->CreateCollection("agent_records", CollectionMode::Memory, nullptr);
  EXPECT_EQ(existing, repo_->Collection("agent_records"));
  EXPECT_EQ(dynamic_cast<Collection&>(*existing).Mode(), CollectionMode::Storage);
}

TEST_F(RepositoryTest, SetStampsTheCollectionAsListKey) {
  auto agents = repo_->Collection(AgentRecords);
  models::AgentInfo info;
  info.AgentID = "a1";
  info.Name = "edge";
  info.Registered = true;
  Record r;
  r.ID = "a1";
  // Deliberately not the collection's name: Set must overwrite it, and nothing may be filed under
  // app.agent.
  r.ListKey = "agent";
  r.Type = std::string(storage::RecordTypeAgent);
  r.Data = RecordData::Of(info);
  ASSERT_TRUE(agents->Set(r));
  EXPECT_EQ(r.ListKey, "agent_records");
  // The list entry is a JSON array of record IDs stored under the list key.
  EXPECT_EQ(bucket_->Get("app.agent_records"), R"(["a1"])");
  EXPECT_EQ(bucket_->Get("app.agent"), std::nullopt);

  auto got = agents->Get("a1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ListKey, "agent_records");
  auto typed = got->Data.As<models::AgentInfo>();
  ASSERT_NE(typed, nullptr) << "data comes back as the collection's type";
  EXPECT_EQ(typed->Name, "edge");
  EXPECT_TRUE(typed->Registered);

  auto missing = agents->Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "record not found: nope");

  // The collection does not check the ID itself; the refusal comes from the storage and passes
  // through unchanged.
  Record no_id;
  auto st = agents->Set(no_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "record ID cannot be empty");

  ASSERT_TRUE(agents->Delete("a1"));
  // In storage mode a second delete is an error, whereas memory mode accepts an absent ID.
  EXPECT_EQ(agents->Delete("a1").error().Message(), "record not found: a1");
  auto all = agents->GetAll();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty()) << "an empty collection is an empty list";
}

TEST_F(RepositoryTest, DataThatDoesNotFitStaysGeneric) {
  // Written straight to the bucket, because these need data that does not fit: u1 is a proper
  // user, u2 has a number as its username, and u3 has a string where an object is expected.
  bucket_->Put("app.user_data_records", R"(["u1","u2","u3"])");
  bucket_->Put("app.u1", R"({"id":"u1","listKey":"user_data_records","type":"user_data",)"
                         R"("createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z",)"
                         R"("data":{"username":"u1","agentPublicKey":"K"}})");
  bucket_->Put("app.u2", R"({"id":"u2","listKey":"user_data_records","type":"user_data",)"
                         R"("createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z",)"
                         R"("data":{"username":42}})");
  bucket_->Put("app.u3", R"({"id":"u3","listKey":"user_data_records","type":"user_data",)"
                         R"("createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z","data":"text"})");
  auto users = repo_->Collection(UserDataRecords);

  // The read succeeds although the conversion fails, and the data is still there in its original
  // JSON form.
  auto misfit = users->Get("u2");
  ASSERT_TRUE(misfit) << misfit.error().Message();
  ASSERT_TRUE(misfit->Data.IsGeneric());
  EXPECT_EQ(DumpJson(*misfit->Data.Generic()), R"({"username":42})");

  auto all = users->GetAll();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(Ids(*all), (std::vector<std::string>{"u1", "u2", "u3"}));
  ASSERT_NE((*all)[0].Data.As<models::UserData>(), nullptr);
  EXPECT_EQ((*all)[0].Data.As<models::UserData>()->AgentPublicKey, "K");
  EXPECT_TRUE((*all)[1].Data.IsGeneric());
  EXPECT_EQ(DumpJson(*(*all)[2].Data.Generic()), R"("text")") << "data that is not an object is left alone";

  // An ID the storage does not have is left out of a bulk read, while Get reports it as an error.
  auto bulk = users->BulkGet({"u1", "missing"});
  ASSERT_TRUE(bulk) << bulk.error().Message();
  ASSERT_EQ(Ids(*bulk), (std::vector<std::string>{"u1"}));
  EXPECT_NE((*bulk)[0].Data.As<models::UserData>(), nullptr);

  // The bulk delete must also take the IDs out of the list entry, leaving only u2.
  ASSERT_TRUE(users->BulkDelete({"u1", "u3"}));
  EXPECT_EQ(bucket_->Get("app.user_data_records"), R"(["u2"])");
}

TEST_F(RepositoryTest, MemoryOnlyOperationsRefuseStorageMode) {
  Record r;
  r.ID = "k1";
  r.Data = RecordData::Of(models::AgentCredentials{"k1", "P", "S", ""});
  ASSERT_TRUE(repo_->Collection(AgentCredentialsRecords)->Set(r));
  // Taken before the refused calls; equal keys and an unchanged revision afterwards show that
  // nothing was written.
  const auto keys = bucket_->Keys();
  const uint64_t rev = bucket_->Revision("app.k1");
  for (auto name : {AgentRecords, AgentCredentialsRecords, UserDataRecords}) {
    auto c = repo_->Collection(name);
    EXPECT_EQ(c->LoadFromStorage().error().Message(), "LoadFromStorage is only available in memory mode");
    EXPECT_EQ(c->SaveAllToStorage().error().Message(), "SaveAllToStorage is only available in memory mode");
  }
  EXPECT_EQ(bucket_->Keys(), keys);
  EXPECT_EQ(bucket_->Revision("app.k1"), rev);
}

TEST_F(RepositoryTest, MemoryMode) {
  auto mem = repo_->CreateCollection("mem", CollectionMode::Memory, TemplateOf<models::UserData>());
  Record held;
  held.ID = "h";
  held.ListKey = "other";
  // Generic JSON, so the typed data read below can only come from the collection's template.
  held.Data = RecordData::FromJson(*ParseJson(R"({"username":"h"})"));
  ASSERT_TRUE(mem->Set(held));
  EXPECT_EQ(held.ListKey, "mem");
  EXPECT_TRUE(held.CreatedAt.IsZero()) << "memory mode does not stamp times";
  // A memory-mode Set stays in the collection until SaveAllToStorage.
  EXPECT_TRUE(bucket_->Keys().empty());

  auto got = mem->Get("h");
  ASSERT_TRUE(got);
  EXPECT_NE(got->Data.As<models::UserData>(), nullptr);
  EXPECT_EQ(mem->Get("x").error().Message(), "record not found");

  // A bulk read fills what is not held from the storage and keeps it.
  Record stored;
  stored.ID = "s";
  stored.Data = RecordData::Of(models::UserData{"s", ""});
  ASSERT_TRUE(repo_->Collection(UserDataRecords)->Set(stored));
  auto bulk = mem->BulkGet({"s", "h"});
  ASSERT_TRUE(bulk) << bulk.error().Message();
  // The request was s, h, but the held h comes before the fetched s.
  EXPECT_EQ(Ids(*bulk), (std::vector<std::string>{"h", "s"}));
  // With the stored copy gone, the next Get can succeed only from the record that BulkGet kept.
  bucket_->Delete("app.s");
  ASSERT_TRUE(mem->Get("s"));

  ASSERT_TRUE(mem->SaveAllToStorage());
  // Both held records are saved, but s still carries the list key user_data_records from its first
  // save, so the list of mem has only h.
  EXPECT_EQ(bucket_->Get("app.mem"), R"(["h"])");
  // Loads by the list key mem, which names only h, so s drops out of the collection.
  ASSERT_TRUE(mem->LoadFromStorage());
  auto all = mem->GetAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{"h"}));
  ASSERT_TRUE(mem->Delete("absent"));
}

// A record storage whose answers and timing the test controls.
class ScriptedStorage : public RecordStorage {
 public:
  Status BulkDeleteRecords(const std::vector<std::string>&) override { return Ok(); }
  // Fails with the boom member itself, so a test can check that the wrapped error is still
  // recognised as this one.
  Result<std::vector<Record>> BulkGetRecords(const std::vector<std::string>&) override { return Fail(boom); }
  Status DeleteRecord(const std::string&) override { return Ok(); }
  Result<std::vector<Record>> GetAllRecords(const std::string&) override {
    std::vector<Record> out;
    // Out of order and in mixed case, so the sorted result shows a byte-wise comparison.
    for (const char* id : {"zeta", "Beta", "alpha", "beta"}) {
      Record r;
      r.ID = id;
      out.push_back(r);
    }
    return out;
  }
  Result<Record> GetRecord(const std::string& id) override {
    std::unique_lock lock(mu);
    // A read of "blocked" that gets here during a save means the collection's lock let a reader in
    // beside the writer.
    if (saving && id == "blocked") overlapped_write = true;
    ++readers_inside;
    // Keeps the highest count and never lowers it, so the first reader still sees 2 after the
    // second has left.
    max_readers = std::max(max_readers, readers_inside);
    cv.notify_all();
    // Two readers must be able to be inside at once.
    if (id == "pair") cv.wait_for(lock, std::chrono::seconds(10), [&] { return max_readers >= 2; });
    --readers_inside;
    Record r;
    r.ID = id;
    return r;
  }
  // Announces that a save is under way and then waits for release_save. Waiting frees mu but not
  // the collection's own lock, which the calling Set holds until this returns.
  Status SaveRecord(Record&) override {
    std::unique_lock lock(mu);
    saving = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release_save; });
    saving = false;
    return Ok();
  }

  const Error boom{"boom"};
  std::mutex mu;
  std::condition_variable cv;
  bool saving = false;
  // True by default, so saves return at once unless a test clears it.
  bool release_save = true;
  bool overlapped_write = false;
  int readers_inside = 0;
  int max_readers = 0;
};

TEST(CollectionLocks, GetAllSortsByIdBytes) {
  auto storage = std::make_shared<ScriptedStorage>();
  auto repo = New(storage);
  auto all = repo->Collection(AgentRecords)->GetAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{"Beta", "alpha", "beta", "zeta"}));
}

TEST(CollectionLocks, BulkGetKeepsTheCauseRecognisable) {
  auto storage = std::make_shared<ScriptedStorage>();
  auto repo = New(storage);
  auto got = repo->Collection(UserDataRecords)->BulkGet({"a"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "failed to get records from storage: boom");
  // The added prefix changes the message but not the identity of the cause.
  EXPECT_TRUE(Is(got.error(), storage->boom));
}

TEST(CollectionLocks, ReadersShareWritersExclude) {
  auto storage = std::make_shared<ScriptedStorage>();
  auto repo = New(storage);
  auto agents = repo->Collection(AgentRecords);

  // Two reads of one collection run side by side.
  auto r1 = std::async(std::launch::async, [&] { return agents->Get("pair"); });
  auto r2 = std::async(std::launch::async, [&] { return agents->Get("pair"); });
  ASSERT_TRUE(r1.get());
  ASSERT_TRUE(r2.get());
  // Both reads were inside the storage together, which needs a shared lock in Get.
  EXPECT_EQ(storage->max_readers, 2);

  // A write holds its collection for the whole storage call; other collections go on.
  {
    std::lock_guard lock(storage->mu);
    // Cleared before the writer starts, so its save is sure to stop inside the storage.
    storage->release_save = false;
  }
  auto writer = std::async(std::launch::async, [&] {
    Record r;
    r.ID = "w";
    return agents->Set(r);
  });
  {
    std::unique_lock lock(storage->mu);
    // Waits until the save is inside the storage. From then on the writer is known to hold the
    // collection's lock, so the reads below do not race with its start.
    storage->cv.wait(lock, [&] { return storage->saving; });
  }
  // Returns while the save is still open, because this collection has a mutex of its own.
  ASSERT_TRUE(repo->Collection(UserDataRecords)->Get("other"));
  auto reader = std::async(std::launch::async, [&] { return agents->Get("blocked"); });
  // A reader that was let in would return almost at once, since GetRecord waits only for "pair";
  // still being pending after 50 ms shows that it is held back.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "a read of the same collection waits for the write";
  {
    std::lock_guard lock(storage->mu);
    storage->release_save = true;
  }
  // Wakes the save. Once it returns, Set releases the collection's lock and the blocked read can
  // go ahead.
  storage->cv.notify_all();
  ASSERT_TRUE(writer.get());
  ASSERT_TRUE(reader.get());
  // Checked after both have finished: the read reached the storage only once saving was false
  // again.
  EXPECT_FALSE(storage->overlapped_write);
}

}  // namespace
}  // namespace velka::repository
