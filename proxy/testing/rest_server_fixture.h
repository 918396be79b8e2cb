#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "proxy/manager/manager.h"
#include "proxy/testing/agent_gateway.h"
#include "proxy/testing/rest_server.h"

namespace velka::testing {

// A test fixture: the REST server over a real agent manager whose records live on a
// nats-server of the test's own. A derived fixture may make the manager otherwise.
class RestServerTest : public ::testing::Test {
 protected:
  explicit RestServerTest(std::string secret) : secret_(std::move(secret)) {}

  // The manager over store_, without client stacks.
  virtual std::shared_ptr<manager::Manager> MakeManager() {
    return manager::NewManager(store_.Storage(), config::ProxyConfig{}, nullptr);
  }

  void SetUp() override {
    ASSERT_TRUE(store_.Ok());
    manager_ = MakeManager();
    rest_ = std::make_unique<RestServer>(manager_.get(), secret_);
    ASSERT_TRUE(rest_->Start());
  }

  void TearDown() override {
    if (rest_) {
      EXPECT_TRUE(rest_->Stop());
    }
    if (manager_) manager_->Stop(Context::Background());
  }

  std::string secret_;
  TestRecordStore store_;
  std::shared_ptr<manager::Manager> manager_;
  std::unique_ptr<RestServer> rest_;
};

}  // namespace velka::testing
