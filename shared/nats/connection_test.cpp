/*
 * Runs Connect against a test server that is killed and restarted, or that closes the connection
 * itself, and judges the outcome by the captured log and the connection's status. The event
 * handlers log from the library's threads, so expected lines are polled for with WaitUntil instead
 * of being read at once.
 */
#include "shared/nats/connection.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "shared/base/context.h"
#include "shared/kvstore/jetstream.h"
#include "shared/testing/log_capture.h"
#include "shared/testing/nats_test_server.h"

namespace velka::nats {
namespace {

using velka::testing::LogCapture;
using velka::testing::NatsTestServer;

// The limit is looked at only between calls, so `cond` runs at least once and a slow one can
// overrun it.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A connection made by Connect, destroyed at the end of the test.
struct Conn {
  natsConnection* nc = nullptr;
  // Destroying null does nothing, so a test that stops before `nc` is set is fine. A copy would
  // destroy the connection twice.
  ~Conn() { natsConnection_Destroy(nc); }
};

TEST(ConnectTest, ComesBackAfterTheServerIsKilledAndRestarted) {
  LogCapture log("info");
  const std::string store_dir = velka::testing::MakeTempDir("velka-conn-store-");
  // Chosen up front and reused with the same store directory, so the second server has the address
  // the client retries and the data it stored.
  const int port = velka::testing::FreeLoopbackPort();
  auto server = std::make_unique<NatsTestServer>(store_dir, port);
  ASSERT_TRUE(server->Ok());
  const Context ctx = Context::Background();
  {
    // The inner scope destroys the bucket, driver and connection, in that order, before the final
    // log checks and the server's end.
    Conn conn;
    auto nc = Connect(server->Url(), "kv-test");
    ASSERT_TRUE(nc) << nc.error().Message();
    conn.nc = *nc;
    auto driver = kvstore::NewJetStreamDriver(conn.nc);
    ASSERT_TRUE(driver);
    auto bucket = (*driver)->Bucket("kept");
    ASSERT_TRUE(bucket) << bucket.error().Message();
    ASSERT_TRUE((*bucket)->Put(ctx, "k", "before"));

    server->Kill();
    ASSERT_TRUE(WaitUntil([&] { return !log.Entries("NATS connection lost, reconnecting").empty(); })) << log.Text();
    // Down for a while: the connection keeps trying rather than closing.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_NE(natsConnection_Status(conn.nc), NATS_CONN_STATUS_CLOSED);
    server = std::make_unique<NatsTestServer>(store_dir, port);
    ASSERT_TRUE(server->Ok());

    ASSERT_TRUE(WaitUntil([&] { return natsConnection_Status(conn.nc) == NATS_CONN_STATUS_CONNECTED; }));
    Result<kvstore::GetResult> got = Fail("not read");
    // A restored connection need not mean that the store answers yet, so the read is repeated
    // through the old bucket handle. `got` keeps the last result for the failure message and the
    // check below.
    ASSERT_TRUE(WaitUntil([&] { return (got = (*bucket)->Get(ctx, "k")).has_value(); })) << got.error().Message();
    EXPECT_EQ(got->Value, "before");
    ASSERT_TRUE((*bucket)->Put(ctx, "k", "after"));
    EXPECT_EQ((*bucket)->Get(ctx, "k")->Value, "after");

    auto lost = log.Entries("NATS connection lost, reconnecting");
    // One outage gives one line, however many tries fail during it.
    ASSERT_EQ(lost.size(), 1u) << log.Text();
    EXPECT_EQ(lost[0]["level"], "ERROR");
    EXPECT_EQ(lost[0]["connection"], "kv-test");
    EXPECT_EQ(lost[0]["url"], server->Url());
    // The status can turn to connected before the handler has logged, so this line needs its own
    // wait.
    ASSERT_TRUE(WaitUntil([&] { return !log.Entries("NATS connection restored").empty(); })) << log.Text();
    auto back = log.Entries("NATS connection restored");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]["level"], "INFO");
    EXPECT_EQ(back[0]["connection"], "kv-test");

    // Closing it on purpose is no loss.
    natsConnection_Close(conn.nc);
  }
  // Absence cannot be polled for; this pause gives a late handler time to log before the counts
  // are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log.Entries("NATS connection lost, reconnecting").size(), 1u) << log.Text();
  EXPECT_TRUE(log.Entries("NATS connection closed").empty()) << log.Text();
  server.reset();
  velka::testing::RemoveTree(store_dir);
}

TEST(ConnectTest, ACloseForcedByTheServerIsLoggedWithItsReason) {
  LogCapture log("info");
  NatsTestServer server;
  ASSERT_TRUE(server.Ok());
  Conn conn;
  auto nc = Connect(server.Url(), "forced");
  ASSERT_TRUE(nc) << nc.error().Message();
  conn.nc = *nc;
  // A subject over the server's control-line limit: the server answers by closing.
  natsConnection_PublishString(conn.nc, ("x." + std::string(5000, 'a')).c_str(), "v");
  // Pushes the buffered publish out to the server. The result is ignored because the connection is
  // expected to close under it.
  natsConnection_Flush(conn.nc);
  ASSERT_TRUE(WaitUntil([&] { return !log.Entries("NATS connection closed").empty(); })) << log.Text();
  auto closed = log.Entries("NATS connection closed");
  EXPECT_EQ(closed[0]["level"], "ERROR");
  EXPECT_EQ(closed[0]["connection"], "forced");
  EXPECT_EQ(closed[0]["error"], "maximum control line exceeded");
  EXPECT_TRUE(log.Entries("NATS connection lost, reconnecting").empty()) << "a closed connection does not come back";
}

}  // namespace
}  // namespace velka::nats
