/*
 * Tests the kv handlers at three levels: convertValueToString alone, the routes over HTTP, and the
 * handler methods called directly. KVServer starts a nats-server and builds the key-value driver
 * and a real manager on it; each suite derived from KVSuite shares one such server, and tests that
 * store something name their buckets after themselves, so nothing is cleared in between.
 * KVStoreAPITest puts the routes on a REST server of its own per test and checks status, headers
 * and body. KVStoreHandlerDirectTest builds a RequestContext by hand around a CapturingSink, so it
 * can pass cancelled contexts and missing parameters and match answers with log entries.
 */
#include "proxy/server/http/handlers/kvstore_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include <nats/nats.h>

#include "proxy/manager/manager.h"
#include "proxy/server/http/http_server.h"
#include "proxy/storage/storage.h"
#include "proxy/testing/raw_bucket.h"
#include "proxy/testing/rest_server.h"
#include "shared/base/json.h"
#include "shared/http/server.h"
#include "shared/kvstore/jetstream.h"
#include "shared/logger/logger.h"
#include "shared/testing/http_client.h"
#include "shared/testing/log_capture.h"
#include "shared/testing/nats_test_server.h"

namespace velka::http::handlers {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using velka::testing::HttpDo;
using velka::testing::HttpHeaders;
using velka::testing::HttpResponse;

constexpr const char* kSecret = "kv-test-secret";

// A PUT or POST body holding this value.
std::string ValueBody(const std::string& value = "v") { return DumpJson(Json{{"value", value}}); }

// Conversion is all or nothing: one element that is not a plain whole number from 0 to 255 leaves
// the stored text as it was. Blanks are allowed inside the brackets but not before them, so "[ 104
// ,\n105\t]" becomes "hi" while " [104]" stays. The wanted value of "[0,255]" is built with an
// explicit length because its zero byte would otherwise end the C string.
TEST(ConvertValueToStringTest, JsonByteArraysBecomeBytesAndAnythingElseStaysAsStored) {
  struct Case {
    std::string stored, want;
  } cases[] = {
      {"[104,105]", "hi"},
      {"[ 104 ,\n105\t]", "hi"},
      {"[]", ""},
      {"[ ]", ""},
      {"[0,255]", std::string("\0\xff", 2)},
      {"[300]", "[300]"},
      {"[256]", "[256]"},
      {"[-1]", "[-1]"},
      {"[1.0]", "[1.0]"},
      {"[1e2]", "[1e2]"},
      {"[01]", "[01]"},
      {"[1,]", "[1,]"},
      {"[,1]", "[,1]"},
      {"[1 2]", "[1 2]"},
      {"[\"a\"]", "[\"a\"]"},
      {"[[1]]", "[[1]]"},
      {"[null]", "[null]"},
      {"[104, 105", "[104, 105"},
      {"104,105]", "104,105]"},
      {" [104]", " [104]"},
      {"[", "["},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(convertValueToString(c.stored), c.want) << c.stored;
}

// A real nats-server for the whole suite: the store behind the API and the manager's records.
class KVServer {
 public:
  // Each step needs the one before it, and a failure returns at once with manager_ still null,
  // which is what Ok() reports. The destructor therefore has to cope with a half-built object.
  KVServer() {
    if (!server_.Ok()) return;
    if (natsConnection_ConnectTo(&nc_, server_.Url().c_str()) != NATS_OK) return;
    auto driver = kvstore::NewJetStreamDriver(nc_);
    if (!driver) return;
    driver_ = *driver;
    // Opened on the same bucket name that the storage settings below give to the manager's
    // records.
    records_ = std::make_unique<velka::testing::RawBucket>(server_.Url(), "dapr-state");
    auto s = storage::NewStorage("dapr_component", {{"storeType", "jetstream"},
                                                    {"natsURL", server_.Url()},
                                                    {"bucket", "dapr-state"},
                                                    {"keyPrefix", "test||"}});
    if (!s) return;
    manager_ = manager::NewManager(*s, config::ProxyConfig{}, driver_);
  }
  // Takes things down against the order of construction: the manager is stopped and let go before
  // the driver it was given, and the connection the driver was built on goes after both. server_
  // is the first member declared, so it is destroyed last, once this body has closed everything
  // that talks to it.
  ~KVServer() {
    if (manager_) manager_->Stop(Context::Background());
    manager_.reset();
    driver_.reset();
    records_.reset();
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
  }
  bool Ok() const { return manager_ != nullptr; }

  // Whether the store holds this bucket, without creating it.
  bool HasBucket(const std::string& name) const {
    // js_KeyValue only binds to a bucket that exists, unlike the handlers, which create one on
    // first use; asking through them would change the answer. False also covers a JetStream
    // context that could not be made.
    jsCtx* js = nullptr;
    if (natsConnection_JetStream(&js, nc_, nullptr) != NATS_OK) return false;
    kvStore* kv = nullptr;
    bool found = js_KeyValue(&kv, js, name.c_str()) == NATS_OK;
    if (kv != nullptr) kvStore_Destroy(kv);
    jsCtx_Destroy(js);
    return found;
  }

  // Declared first so that it outlives the other members.
  velka::testing::NatsTestServer server_;
  natsConnection* nc_ = nullptr;
  std::shared_ptr<kvstore::Driver> driver_;
  std::unique_ptr<velka::testing::RawBucket> records_;
  std::shared_ptr<manager::Manager> manager_;
};

// One server per test suite; each test uses buckets of its own.
class KVSuite : public ::testing::Test {
 protected:
  // gtest runs this once for each suite derived from KVSuite, so the API tests and the direct
  // tests each get a server of their own, held in g_kv until TearDownTestSuite.
  static void SetUpTestSuite() { g_kv = new KVServer(); }
  static void TearDownTestSuite() {
    delete g_kv;
    g_kv = nullptr;
  }
  // A fatal failure in SetUp keeps gtest from running the test body, so a server that did not come
  // up is reported here.
  void SetUp() override { ASSERT_TRUE(g_kv->Ok()); }

  static KVServer* g_kv;

  // A bucket name of this test's own.
  static std::string TestBucket(std::string_view suffix = "") {
    // Test names are unique within a suite and the server is not shared between suites, so the
    // name alone keeps buckets apart. The suffix gives one test a second bucket.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return name + std::string(suffix);
  }
};

KVServer* KVSuite::g_kv = nullptr;

// The kv routes on the REST server's chain, with the handler over the real manager.
class KVStoreAPITest : public KVSuite {
 protected:
  // The routes are handed over before Start. Each lambda holds its own share of the handler, which
  // keeps it alive as long as the routes; the manager it points to belongs to g_kv and lives until
  // the suite ends.
  void SetUp() override {
    KVSuite::SetUp();
    auto kv = std::make_shared<const KVStoreHandler>(NewKVStoreHandler(g_kv->manager_.get()));
    rest_.Server().SetExtraRoutesForTesting([kv](RouterGroup& api) {
      RouterGroup group = api.Group("/kv");
      group.GET("/:bucket", [kv](RequestContext& c) { kv->HandleListKeys(c); });
      group.GET("/:bucket/:key", [kv](RequestContext& c) { kv->HandleGetValue(c); });
      group.POST("/:bucket/:key", [kv](RequestContext& c) { kv->HandleCreateValue(c); });
      group.PUT("/:bucket/:key", [kv](RequestContext& c) { kv->HandlePutValue(c); });
      group.DELETE("/:bucket/:key", [kv](RequestContext& c) { kv->HandleDeleteValue(c); });
    });
    ASSERT_TRUE(rest_.Start());
  }

  void TearDown() override { EXPECT_TRUE(rest_.Stop()); }

  // Sends one request through the fixture's server. A request that gets no answer fails the test
  // and yields a default HttpResponse with the checks after it still running, so callers need not
  // test for a missing one.
  HttpResponse Do(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpHeaders headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = rest_.Do(method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(HttpResponse{});
  }

  // Text that does not parse fails the test and yields a null Json.
  static Json Parse(const HttpResponse& r) {
    auto j = ParseJson(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : Json();
  }

  // The server gets no manager, so it serves the chain and these routes alone.
  velka::testing::RestServer rest_{nullptr, kSecret};
};

// Follows one value through the API and then through the store itself, since only the raw bucket
// can show the names really used.
TEST_F(KVStoreAPITest, PutThenGetAnswersTheStoredBytesUnderPrefixedNames) {
  const std::string b = TestBucket();
  auto put = Do("PUT", "/kv/" + b + "/greeting", ValueBody("hello wörld"));
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, R"({"message":"value stored successfully"})");
  EXPECT_EQ(put.Header("Content-Type"), "application/json; charset=utf-8");

  auto get = Do("GET", "/kv/" + b + "/greeting");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello wörld");
  EXPECT_EQ(get.Header("Content-Type"), "application/octet-stream");

  // Overwritten by a second PUT; the store keeps the names with the prefix.
  ASSERT_EQ(Do("PUT", "/kv/" + b + "/greeting", ValueBody("second")).status, 200);
  EXPECT_EQ(Do("GET", "/kv/" + b + "/greeting").body, "second");
  // The prefix goes on both names: the bucket under its plain name was never made, and the key
  // greeting lies in the store as proxy_api_greeting. The list of exactly one key also shows that
  // the second PUT replaced the value and added no key.
  EXPECT_FALSE(g_kv->HasBucket(b));
  velka::testing::RawBucket raw(g_kv->server_.Url(), "proxy_api_" + b);
  EXPECT_EQ(raw.Keys(), std::vector<std::string>{"proxy_api_greeting"});
  EXPECT_EQ(raw.Get("proxy_api_greeting"), "second");
}

// The value is stored as the text it was sent as and converted on the way out, both for a single
// GET and in a listing with values.
TEST_F(KVStoreAPITest, AJsonByteArrayReadsBackAsItsBytes) {
  const std::string b = TestBucket();
  ASSERT_EQ(Do("PUT", "/kv/" + b + "/k", ValueBody("[104, 105]")).status, 200);
  EXPECT_EQ(Do("GET", "/kv/" + b + "/k").body, "hi");
  auto listed = Do("GET", "/kv/" + b + "?withValues=true");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"items":[{"key":"k","value":"hi","rev":"AAAAAAAAAAE="}]})");

  // An empty value cannot be sent as "", which the 'required' rule refuses, but the array "[]"
  // reads back as zero bytes with status 200, not as a missing key.
  ASSERT_EQ(Do("PUT", "/kv/" + b + "/empty", ValueBody("[]")).status, 200);
  auto empty = Do("GET", "/kv/" + b + "/empty");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  // Bytes that are not UTF-8 are listed with the replacement character.
  ASSERT_EQ(Do("PUT", "/kv/" + b + "/raw", ValueBody("[255, 65]")).status, 200);
  // The literal is split because a hex escape takes every hex digit that follows, so "\xffA" would
  // be read as one escape.
  EXPECT_EQ(Do("GET", "/kv/" + b + "/raw").body, "\xff" "A");
  Json items = Parse(Do("GET", "/kv/" + b + "?withValues=true&prefix=raw"))["items"];
  ASSERT_EQ(items.size(), 1u);
  // JSON text must be UTF-8 and the byte 255 never occurs in it, so the listing shows U+FFFD,
  // three bytes in UTF-8, in its place. GET above is not bound by that and answers the byte
  // itself.
  EXPECT_EQ(items[0]["value"], "\xef\xbf\xbd" "A");
}

// Runs the ten bodies against PUT and POST alike, both of which must refuse them before anything
// reaches the store. An empty string, a null and an absent field all count as no value. The empty
// body also goes without a Content-Type, as Do sets one only when there is a body, and still gives
// the same EOF error as the blank one.
TEST_F(KVStoreAPITest, BodiesThatGiveNoValueAre400AndWriteNothing) {
  const std::string b = TestBucket();
  constexpr const char* kPrefix = "invalid JSON request body: ";
  const std::string required = std::string(kPrefix) +
                               "Key: 'KVPutRequest.Value' Error:Field validation for 'Value' failed on the 'required' tag";
  struct Case {
    std::string name, body;
    std::string error;  // exact, or a prefix when it ends with '*'
  } cases[] = {
      {"empty value", R"({"value":""})", required},
      {"no value", R"({"other":"x"})", required},
      {"null value", R"({"value":null})", required},
      {"empty object", "{}", required},
      {"empty body", "", std::string(kPrefix) + "EOF"},
      {"blank body", " \n", std::string(kPrefix) + "EOF"},
      {"number value", R"({"value":5})", std::string(kPrefix) + "json: cannot unmarshal number*"},
      {"bool value", R"({"value":true})", std::string(kPrefix) + "json: cannot unmarshal bool*"},
      {"array body", R"(["x"])", std::string(kPrefix) + "json: cannot unmarshal array*"},
      {"broken JSON", R"({"value":)", std::string(kPrefix) + "*"},
  };
  for (const char* method : {"PUT", "POST"}) {
    for (const auto& c : cases) {
      auto r = Do(method, "/kv/" + b + "/k", c.body);
      EXPECT_EQ(r.status, 400) << method << " " << c.name;
      std::string error = Parse(r).value("error", "");
      if (c.error.back() == '*') {
        EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << ": " << error;
        // The answer must go on beyond the expected prefix; for "broken JSON" that prefix is just
        // the common opening, so a message without a reason fails here.
        EXPECT_GT(error.size(), c.error.size() - 1) << c.name;
      } else {
        EXPECT_EQ(error, c.error) << method << " " << c.name;
      }
    }
  }
  // Checked once after all twenty refused requests: had one of them written, the key would answer
  // 200.
  EXPECT_EQ(Do("GET", "/kv/" + b + "/k").status, 404);

  // The key names the field without regard to case; other keys are ignored.
  ASSERT_EQ(Do("PUT", "/kv/" + b + "/k", R"({"VALUE":"v","extra":1})").status, 200);
  EXPECT_EQ(Do("GET", "/kv/" + b + "/k").body, "v");
}

// Walks one key through create, refused create, delete and create again. The refused POST must
// leave "one" in place, and a deleted key counts as holding no value, so the last POST gets 201
// and not 409.
TEST_F(KVStoreAPITest, CreateWritesOnlyWhenTheKeyHoldsNoValue) {
  const std::string path = "/kv/" + TestBucket() + "/k";
  auto first = Do("POST", path, ValueBody("one"));
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, R"({"message":"value created successfully"})");

  auto second = Do("POST", path, ValueBody("two"));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"error":"key already exists"})");
  EXPECT_EQ(Do("GET", path).body, "one");

  auto deleted = Do("DELETE", path);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"message":"value deleted successfully"})");
  auto gone = Do("GET", path);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"key not found"})");

  EXPECT_EQ(Do("POST", path, ValueBody("three")).status, 201);
  EXPECT_EQ(Do("GET", path).body, "three");
}

// Checks that creation is one atomic step in the store: with a separate read and write, two
// clients could both find the key free and both get 201.
TEST_F(KVStoreAPITest, ConcurrentCreatesOfOneKeyLetExactlyOneWin) {
  const std::string path = "/kv/" + TestBucket() + "/k";
  constexpr int kClients = 8;
  std::vector<std::future<int>> results;
  for (int i = 0; i < kClients; ++i) {
    // std::launch::async gives each request a thread of its own, so they can overlap. i is
    // captured by value because the loop changes it while the threads run.
    results.push_back(std::async(std::launch::async, [&, i] {
      auto r = rest_.Do("POST", path, {}, ValueBody("v" + std::to_string(i)));
      // A request without an answer counts as 0, which is neither 201 nor 409, so the counts below
      // come out short and the test fails.
      return r ? r->status : 0;
    }));
  }
  std::vector<int> statuses;
  for (auto& f : results) statuses.push_back(f.get());
  // With eight clients this means one 201 and seven 409; the second count also rules out a loser
  // answered with some other status.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kClients - 1);
}

// Deleting is not idempotent here: a key that never existed and one already deleted both answer
// 500, not 404 and not 200. The PUT and first DELETE in between show that the same path works
// while a value is there.
TEST_F(KVStoreAPITest, DeleteOfAKeyWithoutValueIs500) {
  const std::string path = "/kv/" + TestBucket() + "/k";
  auto never = Do("DELETE", path);
  EXPECT_EQ(never.status, 500);
  EXPECT_EQ(never.body, R"({"error":"failed to delete value from KV store"})");
  ASSERT_EQ(Do("PUT", path, ValueBody("v")).status, 200);
  ASSERT_EQ(Do("DELETE", path).status, 200);
  EXPECT_EQ(Do("DELETE", path).status, 500);
}

// Even a read creates the bucket: the GET answers 404 for the key, not 500 for the bucket, and the
// bucket exists afterwards. The same holds for a listing.
TEST_F(KVStoreAPITest, ABucketComesIntoBeingOnFirstUse) {
  const std::string b = TestBucket();
  ASSERT_FALSE(g_kv->HasBucket("proxy_api_" + b));
  auto get = Do("GET", "/kv/" + b + "/missing");
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.body, R"({"error":"key not found"})");
  EXPECT_TRUE(g_kv->HasBucket("proxy_api_" + b));

  const std::string other = TestBucket("-list");
  for (const char* query : {"", "?withValues=true"}) {
    auto r = Do("GET", "/kv/" + other + query);
    EXPECT_EQ(r.status, 200) << query;
    // An empty listing leaves the field out altogether, whether it would have been "keys" or
    // "items", so clients must expect a bare object.
    EXPECT_EQ(r.body, "{}") << query;
  }
  EXPECT_TRUE(g_kv->HasBucket("proxy_api_" + other));
}

// The prefix in the query is compared with the names as clients know them, without the store's own
// prefix, and with regard to case. It must match from the start: "a" selects a1 and ab but not b1,
// and "xa" selects nothing.
TEST_F(KVStoreAPITest, ListingSelectsByPrefixAndShowsValuesOnlyForExactlyTrue) {
  const std::string b = TestBucket();
  for (const char* key : {"a1", "b1", "ab"}) ASSERT_EQ(Do("PUT", "/kv/" + b + "/" + key, ValueBody(key)).status, 200);

  Json all = Parse(Do("GET", "/kv/" + b));
  EXPECT_FALSE(all.contains("items"));
  // Compared without regard to order, so the test does not depend on the order in which the store
  // lists keys.
  EXPECT_THAT(all["keys"].get<std::vector<std::string>>(), UnorderedElementsAre("a1", "b1", "ab"));

  EXPECT_THAT(Parse(Do("GET", "/kv/" + b + "?prefix=a"))["keys"].get<std::vector<std::string>>(),
              UnorderedElementsAre("a1", "ab"));
  EXPECT_EQ(Do("GET", "/kv/" + b + "?prefix=ab").body, R"({"keys":["ab"]})");
  // When the parameter is repeated, the first value counts.
  EXPECT_EQ(Do("GET", "/kv/" + b + "?prefix=b&prefix=a").body, R"({"keys":["b1"]})");
  EXPECT_EQ(Do("GET", "/kv/" + b + "?prefix=A").body, "{}");
  EXPECT_EQ(Do("GET", "/kv/" + b + "?prefix=xa").body, "{}");

  // Unlike flags that ignore case, withValues takes the exact text "true"; any of these spellings
  // gives the plain list of keys.
  for (const char* flag : {"True", "1", "TRUE", ""}) {
    auto r = Do("GET", "/kv/" + b + "?prefix=b&withValues=" + flag);
    EXPECT_EQ(r.body, R"({"keys":["b1"]})") << flag;
  }
  auto items = Do("GET", "/kv/" + b + "?prefix=b&withValues=true");
  EXPECT_EQ(items.status, 200);
  EXPECT_EQ(items.Header("Content-Type"), "application/json; charset=utf-8");
  // b1 was the second of the three writes to this bucket, and rev shows that place.
  EXPECT_EQ(items.body, R"({"items":[{"key":"b1","value":"b1","rev":"AAAAAAAAAAI="}]})");
}

// Revisions count the writes of the whole bucket, not of one key, and a deletion takes a number
// too. So a shows 3 from its second write, b is gone after taking 4, and c shows 5.
TEST_F(KVStoreAPITest, ListingShowsTheRevisionOfEachKeysLatestWrite) {
  const std::string b = TestBucket();
  const std::string base = "/kv/" + b + "/";
  ASSERT_EQ(Do("PUT", base + "a", ValueBody("1")).status, 200);   // revision 1
  ASSERT_EQ(Do("POST", base + "b", ValueBody("2")).status, 201);  // 2
  ASSERT_EQ(Do("PUT", base + "a", ValueBody("3")).status, 200);   // 3
  ASSERT_EQ(Do("DELETE", base + "b").status, 200);                // 4
  ASSERT_EQ(Do("PUT", base + "c", ValueBody("5")).status, 200);   // 5

  Json items = Parse(Do("GET", "/kv/" + b + "?withValues=true"))["items"];
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& item : items) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : item.items()) keys.push_back(k);
    // ElementsAre checks the order as well, so the fields of an item must be written as key,
    // value, rev.
    EXPECT_THAT(keys, ElementsAre("key", "value", "rev"));
    got[item["key"]] = {item["value"], item["rev"]};
  }
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(got, (std::map<std::string, P>{{"a", P{"3", "AAAAAAAAAAM="}}, {"c", P{"5", "AAAAAAAAAAU="}}}));
}

// The dotted bucket name fails when the bucket is opened, so all five operations give the same
// message. With a good bucket the bad key fails in the operation itself, and the message tells
// which one. "%20" reaches the store as a blank, and "%2F" counts as a slash before routing, so
// that path matches no route and gets the router's plain 404.
TEST_F(KVStoreAPITest, NamesTheStoreRefusesAre500WithTheOperationsMessage) {
  const std::string b = TestBucket();
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/kv/a.b", "", 500, R"({"error":"failed to access KV store bucket"})"},
      {"GET", "/kv/a.b/k", "", 500, R"({"error":"failed to access KV store bucket"})"},
      {"PUT", "/kv/a.b/k", ValueBody("v"), 500, R"({"error":"failed to access KV store bucket"})"},
      {"POST", "/kv/a.b/k", ValueBody("v"), 500, R"({"error":"failed to access KV store bucket"})"},
      {"DELETE", "/kv/a.b/k", "", 500, R"({"error":"failed to access KV store bucket"})"},
      {"GET", "/kv/" + b + "/bad*", "", 500, R"({"error":"failed to get value from KV store"})"},
      {"PUT", "/kv/" + b + "/bad.", ValueBody("v"), 500, R"({"error":"failed to put value into KV store"})"},
      {"POST", "/kv/" + b + "/bad*", ValueBody("v"), 500, R"({"error":"failed to create value in KV store"})"},
      {"DELETE", "/kv/" + b + "/bad%20key", "", 500, R"({"error":"failed to delete value from KV store"})"},
      // A key is one path segment.
      {"GET", "/kv/" + b + "/a/b", "", 404, "404 page not found"},
      {"PUT", "/kv/" + b + "/a%2Fb", ValueBody("v"), 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.path;
  }
  // None of the refused writes may have left a key behind.
  EXPECT_EQ(Do("GET", "/kv/" + b).body, "{}");
}

// Two mebibytes are twice nats-server's default limit for one message. The error is the one for a
// failed write, which shows that the HTTP side took the whole body and the store refused it. The
// final 404 proves that no part of the value was kept.
TEST_F(KVStoreAPITest, AValueTheStoreRefusesAsTooLargeIs500) {
  const std::string path = "/kv/" + TestBucket() + "/big";
  const std::string big(2 * 1024 * 1024, 'x');
  auto put = Do("PUT", path, ValueBody(big));
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.body, R"({"error":"failed to put value into KV store"})");
  auto post = Do("POST", path, ValueBody(big));
  EXPECT_EQ(post.status, 500);
  EXPECT_EQ(post.body, R"({"error":"failed to create value in KV store"})");
  EXPECT_EQ(Do("GET", path).status, 404);
}

TEST_F(KVStoreAPITest, EveryRouteNeedsAToken) {
  const std::string b = TestBucket();
  for (auto [method, path] : {std::pair{"GET", ""}, {"GET", "/k"}, {"PUT", "/k"}, {"POST", "/k"}, {"DELETE", "/k"}}) {
    // HttpDo is called with no headers, in place of the fixture's Do, so the request carries no
    // token. The body is a good one, which leaves the token as the only reason to refuse.
    auto r = HttpDo(rest_.Port(), method, "/kv/" + b + path, {}, ValueBody("v"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << method << path;
  }
  // A handler that had run would have created the bucket, so its absence shows that the chain
  // stopped the requests first.
  EXPECT_FALSE(g_kv->HasBucket("proxy_api_" + b));
}

// An answer as the connection would have sent it.
struct Answer {
  int status = 0;
  Header header;
  std::string body;
};

// Takes the place of the connection and keeps the one complete answer a handler gives. The
// streaming calls are stubs; SendChunk answers false, so nothing streamed is taken as delivered.
class CapturingSink : public ResponseSink {
 public:
  void SendResponse(int status, const Header& header, std::string body) override {
    answer.status = status;
    answer.header = header;
    answer.body = std::move(body);
  }
  bool SendChunk(int, const Header&, std::string) override { return false; }
  void EndStream() override {}
  void MarkEventStream() override {}
  Answer answer;
};

// The handlers called directly, with the store's log entries read back from the process
// logger's output: what no HTTP request can bring about.
class KVStoreHandlerDirectTest : public KVSuite {
 protected:
  using Method = void (KVStoreHandler::*)(RequestContext&) const;

  void SetUp() override {
    KVSuite::SetUp();
    ASSERT_TRUE(log_.Ok());
  }

  // Runs one handler method on a request made by hand, with the path parameters set directly, so
  // they can be missing or empty. The method is always "GET", since the member pointer and not the
  // router picks the handler. By default the context carries a request id that the log checks look
  // for.
  static Answer Call(const KVStoreHandler& h, Method m, std::vector<std::pair<std::string, std::string>> params,
                     std::string raw_query = "", std::string body = "",
                     Context ctx = logger::WithRequestID(Context::Background(), "req-kv-1")) {
    Request req;
    req.method = "GET";
    // Parsed before the next line moves the text away.
    req.query = ParseQuery(raw_query);
    req.raw_query = std::move(raw_query);
    req.body = std::move(body);
    // Declared before the context, which holds a pointer to it, so the sink is destroyed after the
    // context.
    CapturingSink sink;
    RequestContext c(std::move(req), std::move(ctx), &sink);
    c.SetRoute(nullptr, "", std::move(params));
    (h.*m)(c);
    // The sink is read only after Finish has closed the request.
    c.Finish();
    return sink.answer;
  }

  // The entries of the handler's logger.
  std::vector<Json> Entries() {
    std::vector<Json> out;
    for (auto& entry : log_.All()) {
      // Other parts of the process write to the same log, so entries are picked by the logger's
      // name.
      if (entry.value("logger", "") == "kvstore_handler") out.push_back(std::move(entry));
    }
    return out;
  }

  // gtest builds a new fixture object for each test, so each begins with a capture of its own.
  velka::testing::LogCapture log_{"info"};
};

// A parameter that is absent and one that is empty are treated alike. The body passed is valid, so
// the 400 can only come from the names, and such a refusal writes no log entry.
TEST_F(KVStoreHandlerDirectTest, EmptyBucketOrKeyIs400) {
  auto h = NewKVStoreHandler(g_kv->manager_.get());
  const Method keyed[] = {&KVStoreHandler::HandleGetValue, &KVStoreHandler::HandlePutValue,
                          &KVStoreHandler::HandleCreateValue, &KVStoreHandler::HandleDeleteValue};
  for (Method m : keyed) {
    for (const auto& params : {std::vector<std::pair<std::string, std::string>>{{"bucket", "b"}},
                               {{"key", "k"}},
                               {{"bucket", ""}, {"key", "k"}}}) {
      auto a = Call(h, m, params, "", ValueBody());
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, R"({"error":"bucket and key are required"})");
    }
  }
  auto list = Call(h, &KVStoreHandler::HandleListKeys, {});
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(list.body, R"({"error":"bucket is required"})");
  EXPECT_TRUE(Entries().empty());
}

// Each failure must answer the client with a fixed text and put the underlying error in the log
// instead. A cancelled context still gets past opening the bucket, as the answers name the
// operation and not the bucket; the first case uses a live context and a refused name to reach the
// bucket's own error.
TEST_F(KVStoreHandlerDirectTest, FailuresOfTheStoreAre500AndLoggedWithTheRequestId) {
  auto h = NewKVStoreHandler(g_kv->manager_.get());
  const std::string b = TestBucket();
  // The client has gone: the store calls that take the request's context fail.
  auto [gone, cancel] = Context::WithCancel(logger::WithRequestID(Context::Background(), "req-kv-1"));
  cancel();

  struct Case {
    Method method;
    std::vector<std::pair<std::string, std::string>> params;
    std::string query;
    Context ctx;
    // answer is the text for the client, log the msg of the entry; they differ in more than case
    // for the bucket.
    std::string answer, log;
  } cases[] = {
      {&KVStoreHandler::HandleListKeys, {{"bucket", "a.b"}}, "", Context::Background(),
       "failed to access KV store bucket", "Failed to get KV store bucket"},
      {&KVStoreHandler::HandleListKeys, {{"bucket", b}}, "", gone, "failed to list keys from KV store",
       "Failed to list keys from KV store"},
      {&KVStoreHandler::HandleListKeys, {{"bucket", b}}, "withValues=true", gone, "failed to list items from KV store",
       "Failed to list items from KV store"},
      {&KVStoreHandler::HandleGetValue, {{"bucket", b}, {"key", "k"}}, "", gone, "failed to get value from KV store",
       "Failed to get value from KV store"},
      {&KVStoreHandler::HandlePutValue, {{"bucket", b}, {"key", "k"}}, "", gone, "failed to put value into KV store",
       "Failed to put value into KV store"},
      {&KVStoreHandler::HandleCreateValue, {{"bucket", b}, {"key", "k"}}, "", gone,
       "failed to create value in KV store", "Failed to create value in KV store"},
      {&KVStoreHandler::HandleDeleteValue, {{"bucket", b}, {"key", "k"}}, "", gone,
       "failed to delete value from KV store", "Failed to delete value from KV store"},
  };
  for (const auto& c : cases) {
    const size_t before = Entries().size();
    // The cancelled context already carries the request id and is passed as it is; the live one
    // gets the id here.
    Context ctx = c.ctx.Err() ? c.ctx : logger::WithRequestID(c.ctx, "req-kv-1");
    auto a = Call(h, c.method, c.params, c.query, ValueBody(), ctx);
    EXPECT_EQ(a.status, 500) << c.log;
    EXPECT_EQ(a.body, DumpJson(Json{{"error", c.answer}}));
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json; charset=utf-8");
    auto entries = Entries();
    // Entries pile up over the loop, so each case is measured against the count before it: exactly
    // one more. It is an ASSERT because back() below needs an entry to exist.
    ASSERT_EQ(entries.size(), before + 1) << c.log;
    const Json& e = entries.back();
    EXPECT_EQ(e.value("msg", ""), c.log);
    EXPECT_EQ(e.value("level", ""), "ERROR") << e.dump();
    EXPECT_EQ(e.value("request_id", ""), "req-kv-1");
    EXPECT_FALSE(e.value("error", "").empty());
    if (c.log == "Failed to get KV store bucket") {
      // The log names the bucket as the store knows it, prefix included.
      EXPECT_EQ(e.value("bucket", ""), "proxy_api_a.b");
    }
  }
  // 404 and 409 write no line of their own.
  const size_t before = Entries().size();
  EXPECT_EQ(Call(h, &KVStoreHandler::HandleGetValue, {{"bucket", b}, {"key", "none"}}).status, 404);
  // The 201 also shows that the cancelled PUT and POST above left no value under k.
  EXPECT_EQ(Call(h, &KVStoreHandler::HandleCreateValue, {{"bucket", b}, {"key", "k"}}, "", ValueBody()).status, 201);
  EXPECT_EQ(Call(h, &KVStoreHandler::HandleCreateValue, {{"bucket", b}, {"key", "k"}}, "", ValueBody()).status, 409);
  EXPECT_EQ(Entries().size(), before);
}

// A manager built without storage and driver has no bucket to give, which must end in an ordinary
// 500 and not in a crash.
TEST_F(KVStoreHandlerDirectTest, AManagerWithoutAStoreAnswers500) {
  auto bare = manager::NewManager(nullptr, config::ProxyConfig{}, nullptr);
  auto h = NewKVStoreHandler(bare.get());
  auto a = Call(h, &KVStoreHandler::HandleGetValue, {{"bucket", "b"}, {"key", "k"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"failed to access KV store bucket"})");
  bare->Stop(Context::Background());
}

}  // namespace
}  // namespace velka::http::handlers
