#include "service.h"

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pkg/logger/logger.h"
#include "pkg/logger/testing/capture.h"
#include "platform/libvirtrpc/testing/fake_daemon.h"

namespace quorle::service {
namespace {

namespace fake = libvirtrpc::testing;

// Points Log at a memory writer for the test.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = logger::Log;
    logger_ = logger::newLogger(log_);
    logger::Log = logger_.get();
  }
  void TearDown() override { logger::Log = saved_; }

  static Options optionsFor(const fake::FakeDaemon& daemon, const std::string& metricsPath = "/metrics") {
    return Options{.listenAddress = "127.0.0.1:0",
                   .metricsPath = metricsPath,
                   .libvirtURI = daemon.SocketPath(),
                   .driver = "test:///default",
                   .allowHost = "127.0.0.1",
                   .webConfigFile = ""};
  }
  static Tuning quiet() {
    Tuning t;
    t.limiter.flushInBackground = false;
    return t;
  }

  logger::testing::LineCapture log_;

 private:
  logger::Logger* saved_ = nullptr;
  std::unique_ptr<logger::Logger> logger_;
};

// Asked to stop before it starts, the service contacts no daemon; asked
// once started, it only notes it (the caller stops the server).
TEST_F(ServiceTest, StopBeforeAndAfterStart) {
  fake::FakeDaemon daemon;
  {
    Service svc(optionsFor(daemon), quiet());
    EXPECT_FALSE(svc.Stop()) << "not connecting";
    EXPECT_EQ(svc.Start().message(), "start-up stopped");
    EXPECT_EQ(daemon.ConnectionCount(), 0);
  }
  Service svc(optionsFor(daemon), quiet());
  ASSERT_FALSE(svc.Start());
  EXPECT_FALSE(svc.Stopping());
  EXPECT_FALSE(svc.Stop()) << "not connecting";
  EXPECT_TRUE(svc.Stopping());
  EXPECT_EQ(daemon.CallCount(libvirtrpc::kProcConnectClose), 0) << "the session stays until Close";
  svc.Close();
  EXPECT_TRUE(daemon.WaitForCalls(libvirtrpc::kProcConnectClose, 1));
}

// Asked while the daemon connection is being made, the service says so (a
// signal may end the process then); if it goes on, the start ends once the
// connection is made, and the session is closed cleanly.
TEST_F(ServiceTest, StopWhileConnecting) {
  fake::FakeDaemon daemon;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  daemon.Handle(libvirtrpc::kProcConnectOpen, [&](const fake::Call& call) {
    answered.wait();
    return daemon.ModelReply(call);
  });
  Service svc(optionsFor(daemon), quiet());
  auto started = std::async(std::launch::async, [&] { return svc.Start(); });
  const bool opening = daemon.WaitForCalls(libvirtrpc::kProcConnectOpen, 1);
  const bool connecting = svc.Stop();
  answer.set_value();
  ASSERT_TRUE(opening);
  EXPECT_TRUE(connecting);
  EXPECT_EQ(started.get().message(), "start-up stopped");
  EXPECT_TRUE(daemon.WaitForCalls(libvirtrpc::kProcConnectClose, 1)) << "the session is closed cleanly";
}

// A start that fails after the connection says goodbye to the daemon.
TEST_F(ServiceTest, FailureAfterTheConnectionClosesTheSession) {
  fake::FakeDaemon daemon;
  Service svc(optionsFor(daemon, ""), quiet());
  EXPECT_EQ(svc.Start().message(), "http: invalid pattern");
  EXPECT_TRUE(daemon.WaitForCalls(libvirtrpc::kProcConnectClose, 1));
}

}  // namespace
}  // namespace quorle::service
