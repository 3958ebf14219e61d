// The transport against a real libvirt daemon (test driver, private socket):
// the daemon's own error texts, its pipelined and reordered replies, and the
// end of the stream when it stops.
#include <gtest/gtest.h>

#include <future>

#include "platform/libvirtrpc/remote.h"
#include "test/support/test_daemon.h"
#include "test/support/topology.h"

namespace quorle::libvirtrpc {
namespace {

using testsupport::TestDaemon;

// Each test starts a daemon of its own, dials its socket and opens the connection, so a test may
// break or stop either without touching the others.
class RealDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Eight running domains and one shut off make the nine that the listing test counts. Each has
    // two interfaces.
    auto started = TestDaemon::StartServing(testsupport::TopologyXML({.running = 8, .interfaces = 2, .shutOff = 1}));
    ASSERT_TRUE(started) << started.error().message();
    daemon_ = std::move(started.value().daemon);
    auto fd = DialUnix(daemon_->SocketPath(), std::chrono::seconds(2));
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    conn_ = std::make_unique<Connection>(std::move(fd.value()));
    auto auth = conn_->AuthList();
    ASSERT_TRUE(auth.ok()) << auth.error().message();
    EXPECT_EQ(auth.value(), std::vector<int32_t>{kAuthNone});
    ASSERT_FALSE(conn_->ConnectOpen(started.value().topology.driver, 0));
  }

  // Declared before conn_, so at teardown the connection is destroyed first, while its daemon
  // still exists.
  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(RealDaemonTest, GathersEveryDomain) {
  auto doms = conn_->ConnectListAllDomains(1, 0);
  ASSERT_TRUE(doms.ok()) << doms.error().message();
  ASSERT_EQ(doms->size(), 9u);
  for (const auto& d : doms.value()) {
    auto xml = conn_->DomainGetXMLDesc(d, 0);
    ASSERT_TRUE(xml.ok()) << xml.error().message();
    EXPECT_NE(xml->find("<name>" + d.name + "</name>"), std::string::npos);
    // A shut-off domain has no id and is listed with -1. Asking for its counters would give an
    // error and fail the test.
    if (d.id == -1) continue;  // shut off: no counters
    auto stats = conn_->DomainInterfaceStats(d, "testnet1");
    ASSERT_TRUE(stats.ok()) << d.name << ": " << stats.error().message();
    EXPECT_GT(stats->rx_bytes, 0);
  }
}

TEST_F(RealDaemonTest, DaemonErrorsComeThroughVerbatim) {
  // Running domains only (flag 1): the daemon's order is not fixed, and a
  // shut-off domain would answer "domain is not running" instead.
  auto doms = conn_->ConnectListAllDomains(1, 1);
  ASSERT_TRUE(doms.ok());
  ASSERT_FALSE(doms->empty());
  auto stats = conn_->DomainInterfaceStats((*doms)[0], "vnet9");
  EXPECT_EQ(stats.error().message(), "invalid argument: 'vnet9' is not a known interface");
  Domain stranger = (*doms)[0];
  // The name stays valid and only the uuid is cleared. The error shows that the daemon looks up by
  // uuid and uses the name just for its message.
  stranger.uuid = {};
  auto xml = conn_->DomainGetXMLDesc(stranger, 0);
  EXPECT_EQ(xml.error().message(),
            "Domain not found: no domain with matching uuid '00000000-0000-0000-0000-000000000000' (" +
                stranger.name + ")");
  EXPECT_EQ(conn_->ConnectOpen("test:///default", 0).message(), "internal error: connection already open");
  EXPECT_FALSE(conn_->Lost());
}

TEST_F(RealDaemonTest, PipelinedCallsGetTheirOwnReplies) {
  auto doms = conn_->ConnectListAllDomains(1, 0);
  ASSERT_TRUE(doms.ok());
  std::vector<std::future<bool>> workers;
  for (const auto& d : doms.value()) {
    // The domain is captured by copy, because the loop moves on while the thread runs. The threads
    // share conn_, so their calls overlap on one stream.
    workers.push_back(std::async(std::launch::async, [&, d] {
      for (int i = 0; i < 20; ++i) {
        auto xml = conn_->DomainGetXMLDesc(d, 0);
        if (!xml.ok() || xml->find("<name>" + d.name + "</name>") == std::string::npos) return false;
      }
      return true;
    }));
  }
  for (auto& w : workers) EXPECT_TRUE(w.get());
}

TEST_F(RealDaemonTest, StoppedDaemonLosesTheConnection) {
  ASSERT_FALSE(daemon_->Stop());
  auto doms = conn_->ConnectListAllDomains(1, 0);
  ASSERT_FALSE(doms.ok());
  // Which text comes depends on timing: "invalid argument" if the loss was noticed before the
  // call, the other if the call was already waiting.
  EXPECT_TRUE(doms.error().message() == "invalid argument" ||
              doms.error().message() == "procedure interrupted while awaiting response")
      << doms.error().message();
  // The first failure has settled the state, so from here on just one text is possible.
  EXPECT_EQ(conn_->ConnectListAllDomains(1, 0).error().message(), "invalid argument");
  EXPECT_TRUE(conn_->Lost());
}

}  // namespace
}  // namespace quorle::libvirtrpc
