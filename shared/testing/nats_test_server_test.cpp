/*
 * Starts a real server, checks its port and URL, and expects Ok to turn false once Stop has reaped
 * it.
 */
#include "shared/testing/nats_test_server.h"

#include <gtest/gtest.h>

namespace velka::testing {
namespace {

TEST(NatsTestServer, StartsOnAFreePortAndStops) {
  NatsTestServer server;
  ASSERT_TRUE(server.Ok());
  EXPECT_GT(server.Port(), 0);
  EXPECT_EQ(server.Url(), "nats://127.0.0.1:" + std::to_string(server.Port()));
  server.Stop();
  EXPECT_FALSE(server.Ok());
}

}  // namespace
}  // namespace velka::testing
