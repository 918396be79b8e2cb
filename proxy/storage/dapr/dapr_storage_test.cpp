/*
 * Runs DaprStorage against an in-process fake sidecar, checking both what the storage returns and
 * what the sidecar then holds. The fixture connects a fresh storage for each test; the setup tests
 * build their own sidecars to exercise waiting, store names and the port variable. Failures are
 * injected into the fake before the call under test, and the stored values afterwards show how far
 * that call got.
 */
#include "proxy/storage/dapr/dapr_storage.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "proxy/models/agent.h"
#include "proxy/storage/storage.h"
#include "proxy/testing/fake_dapr_sidecar.h"
#include "shared/base/json.h"
#include "shared/testing/nats_test_server.h"

namespace velka::storage {
namespace {

using velka::testing::FakeDaprSidecar;

// Allows at most nine probes, at 10 ms to 90 ms, so a sidecar that refuses quickly costs a test
// about 100 ms instead of 30 s.
DaprConnectOptions Quick(std::string address) {
  DaprConnectOptions o;
  o.address = std::move(address);
  o.retryInterval = std::chrono::milliseconds(10);
  o.giveUpAfter = std::chrono::milliseconds(100);
  o.probeTimeout = std::chrono::milliseconds(500);
  return o;
}

Record MakeRecord(std::string id, std::string list) {
  Record r;
  r.ID = std::move(id);
  r.ListKey = std::move(list);
  r.Type = std::string(RecordTypeUserData);
  r.Data = RecordData::Of(models::UserData{r.ID, "PEM"});
  return r;
}

// Sorted, so that comparisons do not depend on the order in which records come back.
std::vector<std::string> Ids(const std::vector<Record>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

class DaprStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so tests can use storage_ without
    // checking it for null.
    ASSERT_TRUE(sidecar_.Ok());
    auto s = NewDaprStorage("statestore", Quick(sidecar_.Address()));
    ASSERT_TRUE(s) << s.error().Message();
    storage_ = *s;
  }

  // Declared before storage_ and therefore destroyed after it: the client is gone before its
  // sidecar stops.
  FakeDaprSidecar sidecar_{"statestore"};
  std::shared_ptr<DaprStorage> storage_;
};

TEST_F(DaprStorageTest, RecordRoundTripUnprefixed) {
  Record rec = MakeRecord("alice", "user_data_records");
  ASSERT_TRUE(storage_->SaveRecord(rec));
  // MakeRecord sets no times; SaveRecord fills them in on the record passed to it, so the stamp
  // can be read only after the save. A first save gives both times the same value.
  const std::string stamp = rec.CreatedAt.FormatRFC3339Nano();
  EXPECT_EQ(sidecar_.Value("alice"),
            R"({"id":"alice","listKey":"user_data_records","type":"user_data","createdAt":")" + stamp +
                R"(","updatedAt":")" + stamp + R"(","data":{"username":"alice","agentPublicKey":"PEM"}})");
  EXPECT_EQ(sidecar_.Value("user_data_records"), R"(["alice"])");

  auto got = storage_->GetRecord("alice");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->CreatedAt.FormatRFC3339Nano(), stamp);
  EXPECT_EQ(DumpJson(*got->Data.Generic()), R"({"username":"alice","agentPublicKey":"PEM"})");

  auto missing = storage_->GetRecord("bob");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "record not found: bob");

  // Keys travel escaped in the request path.
  Record odd = MakeRecord("a b/c?d", "user_data_records");
  ASSERT_TRUE(storage_->SaveRecord(odd));
  ASSERT_TRUE(storage_->GetRecord("a b/c?d"));
  ASSERT_TRUE(storage_->DeleteRecord("a b/c?d"));
  EXPECT_EQ(sidecar_.Value("a b/c?d"), std::nullopt);

  ASSERT_TRUE(storage_->DeleteRecord("alice"));
  // Removing the last ID leaves an empty list behind; the list's key itself is not deleted.
  EXPECT_EQ(sidecar_.Value("user_data_records"), "[]");
}

TEST_F(DaprStorageTest, BulkReadsAndDeletes) {
  for (const char* id : {"a", "b", "c"}) {
    Record r = MakeRecord(id, "L");
    ASSERT_TRUE(storage_->SaveRecord(r));
  }
  // Written straight into the sidecar, past the storage, to get a list that names a record which
  // was never saved.
  sidecar_.Put("L", R"(["a","b","c","gone"])");
  auto all = storage_->GetAllRecords("L");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{"a", "b", "c"})) << "a listed ID with no record is skipped";

  // The sidecar answers a missing key with an empty value, which a bulk read of records refuses.
  auto bulk = storage_->BulkGetRecords({"a", "gone"});
  ASSERT_FALSE(bulk);
  EXPECT_TRUE(bulk.error().Message().starts_with("failed to unmarshal record gone: ")) << bulk.error().Message();

  ASSERT_TRUE(storage_->BulkDeleteRecords({"a", "c", "gone"}));
  // "gone" has no record and its ID stays in the list, though it was among the keys to delete.
  EXPECT_EQ(sidecar_.Value("L"), R"(["b","gone"])");
  EXPECT_EQ(sidecar_.Value("a"), std::nullopt);
  EXPECT_EQ(sidecar_.Value("c"), std::nullopt);
  EXPECT_TRUE(sidecar_.Value("b").has_value());
}

TEST_F(DaprStorageTest, FailedItemReadFailsTheBulkRead) {
  for (const char* id : {"a", "b"}) {
    Record r = MakeRecord(id, "L");
    ASSERT_TRUE(storage_->SaveRecord(r));
  }
  // Only this item carries an error; the bulk request as a whole still succeeds. This exercises
  // the per-item check in DaprStorage::BulkGet.
  sidecar_.FailBulkItem("b", "connection reset");
  auto all = storage_->GetAllRecords("L");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "failed to bulk get records: dapr: bulk get state of b: connection reset");
  auto del = storage_->BulkDeleteRecords({"a", "b"});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(),
            "failed to get records for bulk delete: dapr: bulk get state of b: connection reset");
  // The bulk delete reads the records first, so the failed read of "b" stops it before "a" is
  // deleted.
  EXPECT_TRUE(sidecar_.Value("a").has_value());
}

TEST_F(DaprStorageTest, ListWriteFailures) {
  // A save whose list step fails leaves the record stored but not listed.
  sidecar_.FailSave("L");
  Record r = MakeRecord("x", "L");
  auto st = storage_->SaveRecord(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "dapr: save state failed with HTTP status 500: ERR_STATE_SAVE: failed saving state");
  EXPECT_TRUE(sidecar_.Value("x").has_value());
  // The record is written before its list. With the order reversed, this failure would leave no
  // record at all.
  EXPECT_EQ(sidecar_.Value("L"), std::nullopt);

  // A bulk delete whose list update fails names the list; the records are gone.
  Record y = MakeRecord("y", "M");
  // Saved before the failure is switched on, so that list M already holds "y" when its update
  // fails.
  ASSERT_TRUE(storage_->SaveRecord(y));
  sidecar_.FailSave("M");
  auto del = storage_->BulkDeleteRecords({"y"});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(),
            "failed to update list M after bulk delete: dapr: save state failed with HTTP status 500: "
            "ERR_STATE_SAVE: failed saving state");
  EXPECT_EQ(sidecar_.Value("y"), std::nullopt);
  // The list still names the deleted record, the same state that GetAllRecords tolerates by
  // skipping IDs without a record.
  EXPECT_EQ(sidecar_.Value("M"), R"(["y"])");
}

TEST(DaprStorageSetup, MissingSidecarTimesOut) {
  // Nothing is expected to listen on this port, so each probe fails to connect and the loop runs
  // to its limit.
  const std::string nowhere = fmt::format("127.0.0.1:{}", velka::testing::FreeLoopbackPort());
  auto s = NewDaprStorage("statestore", Quick(nowhere));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "timeout waiting for Dapr sidecar");

  // A sidecar that does not know the store counts as not ready either.
  FakeDaprSidecar other("another-store");
  ASSERT_TRUE(other.Ok());
  auto wrong = NewDaprStorage("statestore", Quick(other.Address()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "timeout waiting for Dapr sidecar");
  // More than one request shows that an error answer from a live sidecar leads to another probe
  // and not to an early return.
  EXPECT_GT(other.Requests(), 1) << "the probe is retried";
}

TEST(DaprStorageSetup, NewStorageReadsTheStoreName) {
  auto none = NewStorage("dapr", {{"keyPrefix", "x"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "storeName is required for Dapr storage");

  // The sidecar's address comes from DAPR_HTTP_PORT.
  FakeDaprSidecar sidecar("");
  // The fake serves a store with an empty name, matching the empty storeName passed below.
  ASSERT_TRUE(sidecar.Ok());
  ::setenv("DAPR_HTTP_PORT", std::to_string(sidecar.Port()).c_str(), 1);
  EXPECT_EQ(*DaprClient::DefaultAddress(), sidecar.Address());
  // This goes through the default options, so it takes at least the 500 ms before the first probe.
  // The variable is read while connecting and can be unset right afterwards.
  auto s = NewStorage("dapr", {{"storeName", ""}});
  ::unsetenv("DAPR_HTTP_PORT");
  ASSERT_TRUE(s) << "an empty store name counts as present: " << s.error().Message();
  Record r = MakeRecord("k", "L");
  ASSERT_TRUE((*s)->SaveRecord(r));
  EXPECT_TRUE(sidecar.Value("k").has_value());

  ::setenv("DAPR_HTTP_PORT", "35x", 1);
  // "35x" passes the length limit but contains a non-digit. DefaultAddress reports it as an error
  // and does not fall back to port 3500.
  auto bad = DaprClient::DefaultAddress();
  ::unsetenv("DAPR_HTTP_PORT");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(invalid DAPR_HTTP_PORT "35x")");
  EXPECT_EQ(*DaprClient::DefaultAddress(), "127.0.0.1:3500");
}

TEST(DaprClient, CancelledContextSendsNothing) {
  FakeDaprSidecar sidecar("s");
  ASSERT_TRUE(sidecar.Ok());
  DaprClient client(sidecar.Address());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto got = client.GetState(ctx, "s", "k");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled()));
  // Do checks the context before it takes a handle, so not even a connection attempt is made.
  EXPECT_EQ(sidecar.Requests(), 0);
}

}  // namespace
}  // namespace velka::storage
