/*
 * Exercises three start-up helpers on their own: the translation of settings into NATS options,
 * the raising of the open-file limit and the choice of the record storage. The first and the last
 * turn plain values into results that are compared field by field. The limit test works on the
 * real limit of the test process, so it saves the old value first and puts it back.
 */
#include <sys/resource.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "proxy/app/proxy_server.h"

namespace velka::app {
namespace {

// Applies the options to a default configuration, so that the tests can read their effect from its
// fields.
std::shared_ptr<nats::ServerConfig> Applied(const NATSSettings& settings) {
  return nats::NewDefaultConfig("local-nats", NATSOptions(settings));
}

TEST(NATSOptions, PortAlwaysOtherOptionsOnlyWhenSet) {
  auto c = Applied(NATSSettings{.Port = 4300});
  EXPECT_EQ(c->Port, 4300);
  EXPECT_EQ(c->HTTPPort, 0);
  EXPECT_EQ(c->DataDir, "./data/nats");
  // Limits of 0 leave the embedded server's own defaults.
  EXPECT_EQ(c->MaxMemory, 1073741824);
  EXPECT_EQ(c->MaxStorage, 10737418240);
  EXPECT_TRUE(c->JetStream);

  // A negative Port is passed on as it is, while a negative HTTPPort counts as not set and leaves
  // 0.
  c = Applied(NATSSettings{.Port = -1, .HTTPPort = -3, .DataDir = "/d"});
  EXPECT_EQ(c->Port, -1);
  EXPECT_EQ(c->HTTPPort, 0);
  EXPECT_EQ(c->DataDir, "/d");

  // The two limits travel in one option, so setting either replaces both: MaxMemory 5 with no
  // MaxStorage turns the storage default of 10737418240 into 0.
  c = Applied(NATSSettings{.Port = 1, .HTTPPort = 8222, .DataDir = "x", .MaxMemory = 5});
  EXPECT_EQ(c->HTTPPort, 8222);
  EXPECT_EQ(c->MaxMemory, 5);
  EXPECT_EQ(c->MaxStorage, 0);
}

TEST(RaiseOpenFileLimit, SoftLimitBecomesTheHardLimitAndIsLogged) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The expected log line contains the hard limit as a number, which an infinite limit does not
  // have.
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 256) GTEST_SKIP() << "needs a finite hard limit";
  rlimit low = saved;
  // One below the hard limit leaves something to raise: with a hard limit of 4096 the soft limit
  // starts at 4095, and 4095 is what must be logged as inherited.
  low.rlim_cur = saved.rlim_max - 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  ::testing::internal::CaptureStdout();
  uint64_t soft = RaiseOpenFileLimit();
  std::string out = ::testing::internal::GetCapturedStdout();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // Restored before the comparisons, which need only the copies in now and soft.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(soft, saved.rlim_max);
  const std::string hard = std::to_string(saved.rlim_max);
  // The fields are searched as one piece of text, so their order in the log call matters.
  EXPECT_NE(out.find(R"("msg":"Open-file limit","soft":)" + hard + R"(,"hard":)" + hard + R"(,"inherited_soft":)" +
                     std::to_string(low.rlim_cur)),
            std::string::npos)
      << out;
}

TEST(ChooseStorage, KindsSettingsAndRefusals) {
  struct Case {
    std::string name;
    config::ProxyConfig cfg;
    std::string error;  // empty: chosen
    std::string kind;
    storage::Settings settings;
  };
  auto cfg = [](auto change) {
    config::ProxyConfig c;
    c.NatsPort = 4999;
    c.DaprAppID = "app";
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"dapr with a store name", cfg([](auto& c) { c.StorageType = "dapr", c.DaprStoreName = "statestore"; }), "",
       "dapr", {{"storeName", "statestore"}}},
      {"dapr without a store name", cfg([](auto& c) { c.StorageType = "dapr"; }),
       "DAPR_STORE_NAME must be set when using Dapr storage"},
      {"jetstream component", cfg([](auto& c) { c.StateStorage = "jetstream"; }), "", "dapr_component",
       {{"bucket", "dapr-state"},
        {"connectionString", ""},
        {"keyPrefix", "app||"},
        {"natsURL", "nats://localhost:4999"},
        {"storeType", "jetstream"},
        {"tableName", "k8s_proxy_state"},
        {"tablePrefix", "dapr_"},
        {"timeout", "30s"}}},
      {"nothing set", cfg([](auto&) {}), "MYSQL_CONNECTION_STRING must be set when using MySQL storage"},
      {"another store without a connection string", cfg([](auto& c) { c.StateStorage = "mysql"; }),
       "MYSQL_CONNECTION_STRING must be set when using MySQL storage"},
      // Any other storage type means the component; the component refuses the store type later.
      {"another store with a connection string",
       cfg([](auto& c) { c.StorageType = "Dapr", c.StateStorage = "mysql", c.MySQLConnString = "dsn"; }), "",
       "dapr_component",
       {{"connectionString", "dsn"},
        {"keyPrefix", "app||"},
        {"storeType", "mysql"},
        {"tableName", "k8s_proxy_state"},
        {"tablePrefix", "dapr_"},
        {"timeout", "30s"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = ChooseStorage(tc.cfg);
    if (!tc.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), tc.error);
      // A refusal carries no choice, so there is no kind or settings to compare.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->kind, tc.kind);
    EXPECT_EQ(got->settings, tc.settings);
  }
}

}  // namespace
}  // namespace velka::app
