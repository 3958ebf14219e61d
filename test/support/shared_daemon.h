// A GoogleTest fixture whose tests share one private daemon (test_daemon.h):
// started before the suite's first test, stopped after its last, so that a
// suite of many short tests pays one daemon start. Header-only.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "test/support/test_daemon.h"

namespace quorle::testsupport {

// `Suite` is the deriving fixture: each suite gets a daemon of its own.
template <typename Suite>
class SharedDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = TestDaemon::Start();
    ASSERT_TRUE(d) << d.error().message();
    sharedDaemon() = std::move(d).value();
  }
  static void TearDownTestSuite() { sharedDaemon().reset(); }

  // The suite's daemon; empty outside the suite's run.
  static std::unique_ptr<TestDaemon>& sharedDaemon() {
    static std::unique_ptr<TestDaemon> daemon;
    return daemon;
  }
};

}  // namespace quorle::testsupport
