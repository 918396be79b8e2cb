/*
 * Runs the record storage against a NATS test server and checks the outcome from two sides. Calls
 * on the storage go through the record layer and the key escaping, while RawBucket works on the
 * same bucket with stored keys, so a test can inspect exact bytes and revisions or plant damaged
 * values. The fixture gives each of its tests a fresh server, bucket and storage; the set-up tests
 * build their own, because they vary the settings, the store directory or the server's lifetime.
 * The bucket has to exist before the storage is created, since the store binds to it and does not
 * make it.
 */
#include "proxy/storage/component/component_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "proxy/models/agent.h"
#include "proxy/storage/storage.h"
#include "proxy/testing/raw_bucket.h"
#include "shared/base/json.h"
#include "shared/testing/log_capture.h"
#include "shared/testing/nats_test_server.h"

namespace velka::storage {
namespace {

using velka::testing::NatsTestServer;
using velka::testing::RawBucket;

// With the default prefix "app||", the ID "x" is stored under "app.x", which is the form the raw
// bucket checks use. NewComponentStorage does not read tableName or connectionString.
Settings ComponentSettings(const std::string& url, const std::string& prefix = "app||") {
  return {{"storeType", "jetstream"}, {"natsURL", url},     {"bucket", "dapr-state"},
          {"keyPrefix", prefix},      {"tableName", "t"},   {"connectionString", ""}};
}

// The times are left unset because SaveRecord stamps them into the record it is given. That is why
// the tests keep each record in a variable before saving it.
Record MakeRecord(std::string id, std::string list, RecordData data = RecordData()) {
  Record r;
  r.ID = std::move(id);
  r.ListKey = std::move(list);
  r.Type = std::string(RecordTypeAgent);
  r.Data = std::move(data);
  return r;
}

// Sorting makes the comparisons independent of the order in which the storage returns records.
std::vector<std::string> Ids(const std::vector<Record>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

class ComponentStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use storage_
    // without checking it.
    ASSERT_TRUE(server_.Ok());
    // This comes before NewStorage, which would otherwise fail with "bucket not found".
    bucket_ = std::make_unique<RawBucket>(server_.Url(), "dapr-state");
    ASSERT_TRUE(bucket_->Ok());
    auto s = NewStorage("dapr_component", ComponentSettings(server_.Url()));
    ASSERT_TRUE(s) << s.error().Message();
    storage_ = *s;
  }

  // Members are destroyed in reverse order, so the storage and the raw bucket go first while the
  // server is still there for them.
  NatsTestServer server_;
  std::unique_ptr<RawBucket> bucket_;
  std::shared_ptr<StorageInterface> storage_;
};

// Follows one record through its first save, the raw bytes in the bucket, a read back and a second
// save.
TEST_F(ComponentStorageTest, RecordRoundTripStoresExactJsonUnderEscapedKeys) {
  models::AgentInfo info;
  info.AgentID = "agent-1";
  info.Name = "edge";
  info.Status = std::string(models::AgentStatusPending);
  Record rec = MakeRecord("agent-1", "agent_records", RecordData::Of(info));
  ASSERT_TRUE(storage_->SaveRecord(rec));

  // One save writes two keys: the record itself and the list named by its ListKey. The "||" of the
  // prefix has become a dot in both.
  EXPECT_EQ(bucket_->Keys(), (std::vector<std::string>{"app.agent-1", "app.agent_records"}));
  EXPECT_EQ(bucket_->Get("app.agent_records"), R"(["agent-1"])");
  EXPECT_FALSE(rec.CreatedAt.IsZero());
  EXPECT_EQ(rec.CreatedAt, rec.UpdatedAt);
  EXPECT_EQ(rec.CreatedAt.OffsetSeconds(), Time::Now().OffsetSeconds()) << "times are saved in local time";
  // The time is not known in advance, so the expected text is built from the stamp that the save
  // wrote into rec. One stamp serves both fields because a first save sets them equal.
  const std::string stamp = rec.CreatedAt.FormatRFC3339Nano();
  // The comparison is on the whole text, so field order, empty strings and the zero time of an
  // unset lastHeartbeat are part of what is fixed here. A change to any of them changes the stored
  // format.
  EXPECT_EQ(bucket_->Get("app.agent-1"),
            R"({"id":"agent-1","listKey":"agent_records","type":"agent","createdAt":")" + stamp +
                R"(","updatedAt":")" + stamp +
                R"(","data":{"agentId":"agent-1","name":"edge","ipAddress":"","status":"Pending","version":"",)"
                R"("lastHeartbeat":"0001-01-01T00:00:00Z","type":"","registered":false}})");

  auto got = storage_->GetRecord("agent-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, "agent-1");
  EXPECT_EQ(got->ListKey, "agent_records");
  EXPECT_EQ(got->Type, "agent");
  EXPECT_EQ(got->CreatedAt, rec.CreatedAt);
  // Comparing the formatted text as well covers the offset and the fraction of a second after the
  // trip through JSON.
  EXPECT_EQ(got->CreatedAt.FormatRFC3339Nano(), stamp);
  // The stored JSON does not come back as an AgentInfo: the data is generic after a read, and its
  // fields are looked up by name.
  ASSERT_TRUE(got->Data.IsGeneric());
  EXPECT_EQ((*got->Data.Generic())["name"], "edge");

  // Saving again keeps the creation time and leaves the list alone.
  const uint64_t list_rev = bucket_->Revision("app.agent_records");
  Record again = *got;
  ASSERT_TRUE(storage_->SaveRecord(again));
  EXPECT_EQ(again.CreatedAt, rec.CreatedAt);
  // Not strictly greater, because two saves in quick succession may get the same clock reading.
  EXPECT_GE(again.UpdatedAt, rec.UpdatedAt);
  EXPECT_EQ(bucket_->Revision("app.agent_records"), list_rev);
  EXPECT_EQ(bucket_->Get("app.agent_records"), R"(["agent-1"])");
}

// Walks through the life of an ID list: not yet written, appended to, rewritten without a change,
// and emptied.
TEST_F(ComponentStorageTest, IdListRules) {
  // A list that was never written reads as an empty list, not as an error.
  auto ids = storage_->GetKeysList("never_written");
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());

  // The second save of "b" must neither add it again nor move it, so three saves leave two IDs in
  // the order of their first save.
  for (const char* id : {"b", "a", "b"}) {
    Record r = MakeRecord(id, "L");
    ASSERT_TRUE(storage_->SaveRecord(r));
  }
  EXPECT_EQ(bucket_->Get("app.L"), R"(["b","a"])") << "appended in order, each once";

  // Removing an ID that is not listed still rewrites the list.
  const uint64_t rev = bucket_->Revision("app.L");
  ASSERT_TRUE(storage_->RemoveKeyFromList("L", "zzz"));
  EXPECT_GT(bucket_->Revision("app.L"), rev);
  EXPECT_EQ(bucket_->Get("app.L"), R"(["b","a"])");

  ASSERT_TRUE(storage_->AddKeyToList("L", "c"));
  EXPECT_EQ(*storage_->GetKeysList("L"), (std::vector<std::string>{"b", "a", "c"}));
  ASSERT_TRUE(storage_->RemoveKeyFromList("L", "c"));

  // The caller gives just the ID, so the list to update has to come from the ListKey in the stored
  // record.
  ASSERT_TRUE(storage_->DeleteRecord("b"));
  ASSERT_TRUE(storage_->DeleteRecord("a"));
  EXPECT_EQ(bucket_->Get("app.L"), "[]") << "an emptied list stays stored as an empty array";
  // The record's key is gone while the list's key remains, now holding an empty array.
  EXPECT_EQ(bucket_->Get("app.a"), std::nullopt);
  auto all = storage_->GetAllRecords("L");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

// Replacing a damaged list with a fresh one would lose the IDs it held, so each operation that
// needs the list reports an error and leaves the value alone.
TEST_F(ComponentStorageTest, UnreadableListIsNeverRewritten) {
  // Planted through the raw bucket, as the storage itself writes lists as JSON arrays.
  bucket_->Put("app.L", "not json");
  const uint64_t rev = bucket_->Revision("app.L");

  Record r = MakeRecord("x", "L");
  auto saved = storage_->SaveRecord(r);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Message().starts_with("failed to unmarshal keys list: ")) << saved.error().Message();
  EXPECT_TRUE(bucket_->Get("app.x").has_value()) << "the record stays stored when its list step fails";

  // Both list operations read the old list before they write, so they fail at the read.
  auto added = storage_->AddKeyToList("L", "y");
  auto removed = storage_->RemoveKeyFromList("L", "x");
  auto all = storage_->GetAllRecords("L");
  ASSERT_FALSE(added);
  ASSERT_FALSE(removed);
  ASSERT_FALSE(all);
  EXPECT_TRUE(added.error().Message().starts_with("failed to unmarshal keys list: "));
  // GetAllRecords puts its own text in front of the list error, whereas the save, add and delete
  // calls pass it on as it is.
  EXPECT_TRUE(all.error().Message().starts_with("failed to get record keys: failed to unmarshal keys list: "))
      << all.error().Message();

  auto deleted = storage_->DeleteRecord("x");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Message().starts_with("failed to unmarshal keys list: "));
  // Deleting has the same order as saving, record first and list second: the call reports a
  // failure, yet the record is already gone.
  EXPECT_EQ(bucket_->Get("app.x"), std::nullopt);

  // A bulk delete skips the unreadable list and still updates the readable one.
  bucket_->Put("app.L", R"(["p",3])");
  const uint64_t rev2 = bucket_->Revision("app.L");
  Record p = MakeRecord("p", "L");
  Record q = MakeRecord("q", "M");
  // The save fails at the list step but still stores p with ListKey "L". The bulk delete below
  // therefore finds p and has to deal with its unreadable list.
  ASSERT_FALSE(storage_->SaveRecord(p));
  ASSERT_TRUE(storage_->SaveRecord(q));
  ASSERT_TRUE(storage_->BulkDeleteRecords({"p", "q"}));
  EXPECT_EQ(bucket_->Get("app.M"), "[]");
  EXPECT_EQ(bucket_->Get("app.L"), R"(["p",3])");
  // The unchanged revision shows that the list was not even rewritten with the same content.
  EXPECT_EQ(bucket_->Revision("app.L"), rev2);
  EXPECT_GT(rev2, rev);
}

// Covers records refused by the field checks, IDs refused as keys, missing records, and a list key
// that is refused after its record was stored.
TEST_F(ComponentStorageTest, BadInputGivesTheStoreErrors) {
  Record no_id = MakeRecord("", "L");
  auto st = storage_->SaveRecord(no_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "record ID cannot be empty");
  EXPECT_FALSE(no_id.CreatedAt.IsZero()) << "times are stamped before the checks";
  Record no_list = MakeRecord("id", "");
  st = storage_->SaveRecord(no_list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "record ListKey cannot be empty");
  // Both checks come before the first write, so neither a record nor a list has appeared.
  EXPECT_TRUE(bucket_->Keys().empty());

  // Keys that would widen a subject, or that the bucket refuses, never reach the server.
  Record ab = MakeRecord("ab", "L");
  // This record gives a wildcard something to hit: as subjects, "app.*" and "app.>" would both
  // match "app.ab".
  ASSERT_TRUE(storage_->SaveRecord(ab));
  struct Refused {
    std::string id;
    std::string problem;  // of the stored key "app.<id>"
  };
  // The expected texts describe the stored key, not the bare ID. ".a" becomes "app..a", so the
  // complaint is an empty token and not a leading dot. "a|||b" becomes "app.a.|b", where one pipe
  // is left over. The two-byte letter is reported by its first byte, 0xc3, and 5000 characters
  // plus "app." make 5004 bytes.
  const std::vector<Refused> refused = {
      {"a*", R"(character "*" is not allowed)"},
      {"*", R"(character "*" is not allowed)"},
      {">", R"(character ">" is not allowed)"},
      {"a.>", R"(character ">" is not allowed)"},
      {"a b", R"(character " " is not allowed)"},
      {" ", R"(character " " is not allowed)"},
      {".a", "empty token (\"..\")"},
      {"a.", R"(ends with ".")"},
      {"a..b", "empty token (\"..\")"},
      {"a\tb", R"(character "\t" is not allowed)"},
      {"\xc3\xa4", R"(character "\xc3" is not allowed)"},
      {"a|||b", R"(character "|" is not allowed)"},
      // A key over the server's control-line limit would make it close the connection.
      {std::string(5000, 'k'), "5004 bytes, longer than 1024"},
  };
  for (const auto& [id, problem] : refused) {
    // Cutting the ID to 20 characters keeps the 5000-character case from flooding the failure
    // output.
    SCOPED_TRACE(id.substr(0, 20));
    Record r = MakeRecord(id, "L");
    auto saved = storage_->SaveRecord(r);
    ASSERT_FALSE(saved);
    // The three operations share one cause and differ just in the text put before it, so a single
    // problem string serves them all.
    EXPECT_EQ(saved.error().Message(), "failed to save record: nats: invalid key: " + problem);
    auto got = storage_->GetRecord(id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "failed to get record: nats: invalid key: " + problem);
    auto del = storage_->DeleteRecord(id);
    ASSERT_FALSE(del);
    // Deletion reads the record first to learn its list, which is why the refusal comes from the
    // read.
    EXPECT_EQ(del.error().Message(), "failed to get record for deletion: nats: invalid key: " + problem);
  }
  // The store's connection is still the one it had: saves go on working.
  Record later = MakeRecord("later", "L");
  ASSERT_TRUE(storage_->SaveRecord(later));
  // The refused IDs have left no trace, neither as keys nor in the list. A save that updated the
  // list before the record would show up here.
  EXPECT_EQ(bucket_->Keys(), (std::vector<std::string>{"app.L", "app.ab", "app.later"}));
  EXPECT_EQ(bucket_->Get("app.L"), R"(["ab","later"])");

  auto missing = storage_->GetRecord("never");
  ASSERT_FALSE(missing);
  // Absence has its own message with the plain ID and without the "nats:" prefix, which sets it
  // apart from a failed read.
  EXPECT_EQ(missing.error().Message(), "record not found: never");
  auto missing_del = storage_->DeleteRecord("never");
  ASSERT_FALSE(missing_del);
  EXPECT_EQ(missing_del.error().Message(), "record not found: never");

  // An empty value and a deleted key both read as absent.
  bucket_->Put("app.empty", "");
  bucket_->Put("app.gone", "{}");
  bucket_->Delete("app.gone");
  EXPECT_EQ(storage_->GetRecord("empty").error().Message(), "record not found: empty");
  EXPECT_EQ(storage_->GetRecord("gone").error().Message(), "record not found: gone");

  // A list key the bucket refuses: the record is stored, the list step's error comes back as it is.
  Record bad_list = MakeRecord("r1", "bad list");
  st = storage_->SaveRecord(bad_list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(nats: invalid key: character " " is not allowed)");
  EXPECT_TRUE(Is(st.error(), ErrStateInvalidKey()));
  EXPECT_TRUE(bucket_->Get("app.r1").has_value());
}

// One damaged record is handled differently by each call: a single read and a bulk read by ID
// fail, reading a whole list skips it, and a delete refuses to touch it.
TEST_F(ComponentStorageTest, UnreadableRecord) {
  Record good = MakeRecord("good", "L");
  ASSERT_TRUE(storage_->SaveRecord(good));
  bucket_->Put("app.bad", "garbage");
  // The list is written by hand because the two planted values did not go through SaveRecord,
  // which would have listed them.
  bucket_->Put("app.L", R"(["bad","good","empty"])");
  bucket_->Put("app.empty", "");

  auto got = storage_->GetRecord("bad");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("failed to unmarshal record: ")) << got.error().Message();

  auto all = storage_->GetAllRecords("L");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{"good"})) << "unreadable and empty values are skipped";

  auto bulk = storage_->BulkGetRecords({"good", "bad"});
  ASSERT_FALSE(bulk);
  // The message carries the full key in its unescaped form, so it names the record that broke the
  // call.
  EXPECT_TRUE(bulk.error().Message().starts_with("failed to unmarshal record app||bad: ")) << bulk.error().Message();

  // Without a readable record its ListKey is unknown, so the delete stops before removing anything
  // and the value stays in the bucket.
  auto del = storage_->DeleteRecord("bad");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Message().starts_with("failed to unmarshal record for deletion: "));
  EXPECT_TRUE(bucket_->Get("app.bad").has_value());
}

// Missing records may shorten a bulk answer without an error, but other read failures must not.
TEST_F(ComponentStorageTest, BulkReadsTreatOnlyAbsenceAsAbsent) {
  for (const char* id : {"a", "b", "c"}) {
    Record r = MakeRecord(id, "L");
    ASSERT_TRUE(storage_->SaveRecord(r));
  }
  bucket_->Delete("app.b");  // deleted behind the list's back

  auto all = storage_->GetAllRecords("L");
  ASSERT_TRUE(all) << all.error().Message();
  // The list still names "b" at this point; the read leaves it out and reports no error.
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{"a", "c"}));
  auto bulk = storage_->BulkGetRecords({"a", "b", "never"});
  ASSERT_TRUE(bulk) << bulk.error().Message();
  EXPECT_EQ(Ids(*bulk), (std::vector<std::string>{"a"}));

  // A read that fails for any other reason fails the whole call instead of shortening it.
  bucket_->Put("app.L", R"(["a","c","bad key"])");
  auto failed = storage_->GetAllRecords("L");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            R"(failed to bulk get records: nats: invalid key: character " " is not allowed)");
  auto failed_bulk = storage_->BulkGetRecords({"a", "c*"});
  ASSERT_FALSE(failed_bulk);
  EXPECT_EQ(failed_bulk.error().Message(),
            R"(failed to bulk get records: nats: invalid key: character "*" is not allowed)");
  // A bulk delete reads its records before it removes any, so an error in the read phase leaves
  // "a" in place.
  auto failed_delete = storage_->BulkDeleteRecords({"a", "c*"});
  ASSERT_FALSE(failed_delete);
  EXPECT_EQ(failed_delete.error().Message(),
            R"(failed to get records for bulk delete: nats: invalid key: character "*" is not allowed)");
  EXPECT_TRUE(bucket_->Get("app.a").has_value()) << "nothing deleted when the read fails";
}

// One call takes records out of two lists: "a1" and "a3" leave list A, "b2" leaves list B, and the
// unknown ID "never" is passed over.
TEST_F(ComponentStorageTest, BulkDeleteUpdatesEveryList) {
  for (auto [id, list] : std::vector<std::pair<const char*, const char*>>{
           {"a1", "A"}, {"a2", "A"}, {"a3", "A"}, {"b1", "B"}, {"b2", "B"}}) {
    Record r = MakeRecord(id, list);
    ASSERT_TRUE(storage_->SaveRecord(r));
  }
  ASSERT_TRUE(storage_->BulkDeleteRecords({"a1", "a3", "b2", "never"}));
  EXPECT_EQ(bucket_->Get("app.A"), R"(["a2"])");
  EXPECT_EQ(bucket_->Get("app.B"), R"(["b1"])");
  // Five records and two lists made seven keys; three records are gone, which leaves four.
  EXPECT_EQ(bucket_->Keys(), (std::vector<std::string>{"app.A", "app.B", "app.a2", "app.b1"}));
}

// Reads 100 records back with a single call, after saving them one by one.
TEST_F(ComponentStorageTest, ManyRecordsReadConcurrently) {
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    // Padding to three digits gives r000 to r099, so text order equals creation order and want
    // already matches the sorted result of Ids.
    Record r = MakeRecord(fmt::format("r{:03}", i), "many");
    ASSERT_TRUE(storage_->SaveRecord(r));
    want.push_back(r.ID);
  }
  auto all = storage_->GetAllRecords("many");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Ids(*all), want);
}

// Checks the error text for each way in which creating the storage can fail.
TEST(ComponentStorageSetup, ConstructionErrors) {
  NatsTestServer server;
  ASSERT_TRUE(server.Ok());
  RawBucket bucket(server.Url(), "dapr-state");
  ASSERT_TRUE(bucket.Ok());

  // Each variant changes one setting of an otherwise valid set, so the error can come from that
  // setting alone.
  Settings mysql = ComponentSettings(server.Url());
  mysql["storeType"] = "mysql";
  Settings no_type = ComponentSettings(server.Url());
  no_type.erase("storeType");
  Settings no_bucket = ComponentSettings(server.Url());
  no_bucket["bucket"] = "not-there";
  Settings no_server = ComponentSettings(fmt::format("nats://127.0.0.1:{}", velka::testing::FreeLoopbackPort()));

  struct Case {
    const char* name;
    StorageType type;
    Settings settings;
    std::string want;  // exact text, or a prefix when it ends in ": "
  };
  // The last case compares a prefix because the rest of the text comes from the failed connection
  // attempt.
  const Case cases[] = {
      {"unknown kind", "mysql", {}, "unsupported storage type: mysql"},
      {"store type", "dapr_component", mysql, R"(unsupported storeType "mysql": only 'jetstream' is supported)"},
      {"no store type", "dapr_component", no_type, R"(unsupported storeType "": only 'jetstream' is supported)"},
      {"missing bucket", "dapr_component", no_bucket, "failed to init state store: nats: bucket not found"},
      {"no server", "dapr_component", no_server, "failed to init state store: "},
  };
  for (const auto& c : cases) {
    auto s = NewStorage(c.type, c.settings);
    ASSERT_FALSE(s) << c.name;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(s.error().Message().starts_with(c.want)) << c.name << ": " << s.error().Message();
    } else {
      EXPECT_EQ(s.error().Message(), c.want) << c.name;
    }
  }
  // None of the failed attempts has written anything to the existing bucket.
  EXPECT_TRUE(bucket.Keys().empty());
}

// An empty application ID leaves "||" as the prefix. It is reported as a warning at start-up and
// becomes an error at the first save.
TEST(ComponentStorageSetup, EmptyApplicationIdMakesEverySaveFail) {
  NatsTestServer server;
  ASSERT_TRUE(server.Ok());
  RawBucket bucket(server.Url(), "dapr-state");
  // "||" escapes to ".", so the record below would be stored under ".agent-1", which the key check
  // refuses.
  auto s = NewStorage("dapr_component", ComponentSettings(server.Url(), "||"));
  ASSERT_TRUE(s) << "start-up still succeeds";
  Record r = MakeRecord("agent-1", "agent_records");
  auto st = (*s)->SaveRecord(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(failed to save record: nats: invalid key: starts with ".")");
}

// The two blocks use one store directory in turn. Leaving the first block ends its server before
// the second one opens the same files.
TEST(ComponentStorageSetup, RecordsSurviveAServerRestart) {
  const std::string store_dir = velka::testing::MakeTempDir("velka-store-");
  std::string first_json;
  {
    NatsTestServer server(store_dir);
    ASSERT_TRUE(server.Ok());
    RawBucket bucket(server.Url(), "dapr-state");
    ASSERT_TRUE(bucket.Ok());
    auto s = NewStorage("dapr_component", ComponentSettings(server.Url()));
    ASSERT_TRUE(s);
    for (const char* id : {"a", "b", "c"}) {
      Record r = MakeRecord(id, "agent_records", RecordData::Of(models::UserData{id, "K"}));
      ASSERT_TRUE((*s)->SaveRecord(r));
    }
    // Deleting one record checks that removals last through the restart as well as writes.
    ASSERT_TRUE((*s)->DeleteRecord("b"));
    // The raw text is copied out of the block so that it can be compared character by character
    // after the restart.
    first_json = *bucket.Get("app.a");
  }
  {
    NatsTestServer server(store_dir);
    ASSERT_TRUE(server.Ok());
    // No raw bucket is opened before this call, so the store has to find the bucket that was kept
    // in the directory.
    auto s = NewStorage("dapr_component", ComponentSettings(server.Url()));
    ASSERT_TRUE(s) << s.error().Message();
    auto all = (*s)->GetAllRecords("agent_records");
    ASSERT_TRUE(all) << all.error().Message();
    EXPECT_EQ(Ids(*all), (std::vector<std::string>{"a", "c"}));
    RawBucket bucket(server.Url(), "dapr-state");
    EXPECT_EQ(bucket.Get("app.a"), first_json);
    EXPECT_EQ(bucket.Get("app.agent_records"), R"(["a","c"])");
  }
  // Both servers have gone out of scope by now, so the directory is no longer in use.
  velka::testing::RemoveTree(store_dir);
}

// The check applies to the escaped key, so "||" is accepted between two parts but can also produce
// dots in places where they are refused.
TEST(JetStreamStateStore, KeysAreEscapedThenChecked) {
  EXPECT_EQ(JetStreamStateStore::Escape("app||agent_records"), "app.agent_records");
  // Pairs are replaced from the left: of three pipes the first two become a dot and the third
  // stays.
  EXPECT_EQ(JetStreamStateStore::Escape("a|||b"), "a.|b");
  EXPECT_EQ(JetStreamStateStore::Escape("||x"), ".x");
  for (const char* ok : {"a", "A-z_0/9=.x", "app||agent_records"}) {
    auto stored = JetStreamStateStore::StoredKey(ok);
    ASSERT_TRUE(stored) << ok;
    EXPECT_EQ(*stored, JetStreamStateStore::Escape(ok));
  }
  // Escaping turns "||" into ".", "||a" into ".a", "a||" into "a." and "a||||b" into "a..b", all
  // with misplaced dots. A lone pipe stays a pipe, which is not an allowed character.
  for (const char* bad : {"", "||", "||a", "a||", "a||||b", "a*", "a|b", "a\x7f"}) {
    auto stored = JetStreamStateStore::StoredKey(bad);
    ASSERT_FALSE(stored) << bad;
    EXPECT_TRUE(Is(stored.error(), ErrStateInvalidKey())) << bad;
    EXPECT_TRUE(stored.error().Message().starts_with("nats: invalid key: ")) << stored.error().Message();
  }
}

TEST(ComponentStorageSetup, BucketNameIsCheckedBeforeConnecting) {
  // Nothing listens at the address: only a refusal made before connecting names the bucket.
  Settings bad = ComponentSettings(fmt::format("nats://127.0.0.1:{}", velka::testing::FreeLoopbackPort()));
  // The dot is allowed in keys but not in bucket names.
  bad["bucket"] = "dapr.state";
  auto s = NewStorage("dapr_component", bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            R"(failed to init state store: nats: invalid bucket name: character "." is not allowed)");
}

// The store's own connection outlives the server it talks to: once the server is back (on the
// same port and store), reads and writes work again without a new store, and the log tells.
TEST(ComponentStorageSetup, ConnectionComesBackAfterTheServerRestarts) {
  // Installed before the store exists, so that the messages of its connection are captured. The
  // level has to let INFO through for the restored message checked at the end.
  velka::testing::LogCapture log("info");
  const std::string store_dir = velka::testing::MakeTempDir("velka-store-");
  // The port is picked once and reused, because the store reconnects to the URL it was given at
  // the start.
  const int port = velka::testing::FreeLoopbackPort();
  auto server = std::make_unique<NatsTestServer>(store_dir, port);
  ASSERT_TRUE(server->Ok());
  { RawBucket bucket(server->Url(), "dapr-state"); }
  // The bucket stays on the server after the raw handle above has gone, so the store can still
  // bind to it.
  auto s = NewStorage("dapr_component", ComponentSettings(server->Url()));
  ASSERT_TRUE(s) << s.error().Message();
  Record first = MakeRecord("first", "agent_records");
  ASSERT_TRUE((*s)->SaveRecord(first));

  server->Kill();
  EXPECT_FALSE((*s)->GetRecord("first")) << "no server, no record";
  server = std::make_unique<NatsTestServer>(store_dir, port);
  ASSERT_TRUE(server->Ok());

  // Reconnecting happens in the background and takes an unknown time, so the test polls every 100
  // ms and gives up after 30 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The loop assigns a new result before testing it, so this failure is just a starting value.
  Result<Record> got = Fail("not read");
  while (!(got = (*s)->GetRecord("first")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(got) << got.error().Message();
  Record second = MakeRecord("second", "agent_records");
  ASSERT_TRUE((*s)->SaveRecord(second));
  auto all = (*s)->GetAllRecords("agent_records");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{"first", "second"}));

  auto lost = log.Entries("NATS connection lost, reconnecting");
  // One outage must give one message, however many reads failed while the server was away.
  ASSERT_EQ(lost.size(), 1u) << log.Text();
  EXPECT_EQ(lost[0]["level"], "ERROR");
  EXPECT_EQ(lost[0]["connection"], "statestore");
  auto back = log.Entries("NATS connection restored");
  ASSERT_EQ(back.size(), 1u) << log.Text();
  EXPECT_EQ(back[0]["level"], "INFO");
  EXPECT_EQ(back[0]["connection"], "statestore");
  s->reset();  // the store and its connection first, while their server still runs
  server.reset();
  velka::testing::RemoveTree(store_dir);
}

}  // namespace
}  // namespace velka::storage
