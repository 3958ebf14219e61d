// The client against a real libvirt daemon (test driver), with virsh as the
// independent witness of the counters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/libvirt/libvirt.h"

#include <chrono>

#include "platform/libvirtrpc/protocol.h"
#include "platform/libvirtrpc/remote.h"
#include "test/support/test_daemon.h"
#include "test/support/text.h"
#include "test/support/topology.h"
#include "test/support/virsh.h"

namespace quorle::libvirt {
namespace {

using testsupport::Count;
using testsupport::TestDaemon;
using testsupport::TopologySpec;
using testsupport::VirshIfStats;
using ::testing::AnyOf;
using ::testing::UnorderedElementsAre;

class LibvirtIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestDaemon::StartServing(testsupport::TopologyXML(spec_));
    ASSERT_TRUE(started) << started.error().message();
    daemon_ = std::move(started.value().daemon);
    topology_ = started.value().topology;
  }

  // A client of the daemon that opens the topology at `driver`.
  std::unique_ptr<Client> Open(const std::string& driver) {
    auto client = NewClient(daemon_->SocketPath(), driver);
    EXPECT_TRUE(client) << client.error().message();
    return client ? std::move(client.value()) : nullptr;
  }

  // Every counter of `got` lies between the readings taken before and after.
  static void ExpectBetween(const VirshIfStats& before, const NicState& got, const VirshIfStats& after) {
    auto between = [](int64_t lo, int64_t v, int64_t hi) { return lo <= v && v <= hi; };
    EXPECT_PRED3(between, before.RxBytes, got.RxBytes, after.RxBytes);
    EXPECT_PRED3(between, before.RxPackets, got.RxPackets, after.RxPackets);
    EXPECT_PRED3(between, before.RxErrs, got.RxErrs, after.RxErrs);
    EXPECT_PRED3(between, before.RxDrop, got.RxDrop, after.RxDrop);
    EXPECT_PRED3(between, before.TxBytes, got.TxBytes, after.TxBytes);
    EXPECT_PRED3(between, before.TxPackets, got.TxPackets, after.TxPackets);
    EXPECT_PRED3(between, before.TxErrs, got.TxErrs, after.TxErrs);
    EXPECT_PRED3(between, before.TxDrop, got.TxDrop, after.TxDrop);
  }

  TopologySpec spec_{.running = 3, .interfaces = 2, .shutOff = 1};
  std::unique_ptr<TestDaemon> daemon_;
  testsupport::ServedTopology topology_;
};

TEST_F(LibvirtIntegrationTest, CountersMatchVirshAndShutOffDomainIsLeftOut) {
  auto client = Open(topology_.driver);
  ASSERT_TRUE(client);
  const std::string uri = topology_.virsh;

  std::map<std::pair<std::string, std::string>, VirshIfStats> before, after;
  auto readAll = [&](auto& into) {
    for (int i = 1; i <= spec_.running; ++i) {
      for (int n = 0; n < spec_.interfaces; ++n) {
        std::string vm = testsupport::RunningDomainName(i), dev = "testnet" + std::to_string(n);
        auto s = testsupport::VirshDomIfStat(uri, vm, dev);
        ASSERT_TRUE(s) << s.error().message();
        into[{vm, dev}] = s.value();
      }
    }
  };
  readAll(before);
  auto states = client->GetDomainsInterfacesStates();
  readAll(after);
  ASSERT_TRUE(states) << states.error().message();

  ASSERT_EQ(states->size(), static_cast<size_t>(spec_.running));
  EXPECT_EQ(states->count(testsupport::ShutOffDomainName(1)), 0u);
  for (int i = 1; i <= spec_.running; ++i) {
    std::string vm = testsupport::RunningDomainName(i);
    SCOPED_TRACE(vm);
    ASSERT_EQ(states->count(vm), 1u);
    const auto& nics = states->at(vm);
    ASSERT_EQ(nics.size(), static_cast<size_t>(spec_.interfaces));
    for (int n = 0; n < spec_.interfaces; ++n) {
      SCOPED_TRACE(n);
      std::string dev = "testnet" + std::to_string(n);
      EXPECT_EQ(nics[n].Device, dev);
      EXPECT_EQ(nics[n].Mac, testsupport::TopologyMac(true, i, n));
      ExpectBetween(before[{vm, dev}], nics[n], after[{vm, dev}]);
    }
  }
}

TEST_F(LibvirtIntegrationTest, FixedTopologyFile) {
  auto client = Open(TestDaemon::DriverURI(testsupport::TopologyFile("three_running_one_off.xml")));
  ASSERT_TRUE(client);
  auto domains = client->GetDomains();
  ASSERT_TRUE(domains) << domains.error().message();
  std::vector<std::string> names;
  for (const auto& d : domains.value()) names.push_back(d.name);
  EXPECT_THAT(names, UnorderedElementsAre("web", "db", "cache"));

  auto states = client->GetDomainsInterfacesStates();
  ASSERT_TRUE(states) << states.error().message();
  ASSERT_EQ(states->size(), 3u);
  ASSERT_EQ(states->at("db").size(), 2u);
  EXPECT_EQ(states->at("db")[1].Mac, "52:54:00:0b:00:02");
  EXPECT_EQ(states->at("db")[1].Device, "testnet1");
}

TEST_F(LibvirtIntegrationTest, UnknownDriverFailsTheOpening) {
  auto client = NewClient(daemon_->SocketPath(), "qemu:///system");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "connect libvirt socket failed,err:no connection driver available for qemu:///system");
}

TEST_F(LibvirtIntegrationTest, DaemonStoppedUnderTheClient) {
  auto client = Open(topology_.driver);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->GetDomainsInterfacesStates());

  ASSERT_FALSE(daemon_->Stop());
  auto states = client->GetDomainsInterfacesStates();
  ASSERT_FALSE(states);
  EXPECT_THAT(states.error().message(),
              AnyOf("get domains failed,err:procedure interrupted while awaiting response",
                    "get domains failed,err:invalid argument"));

  // A daemon back on the same socket does not bring this client back...
  ASSERT_FALSE(daemon_->Restart());
  states = client->GetDomainsInterfacesStates();
  ASSERT_FALSE(states);
  EXPECT_EQ(states.error().message(), "get domains failed,err:invalid argument");
  // ...while a new client works.
  auto fresh = Open(topology_.driver);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->GetDomainsInterfacesStates());
}

// A client that goes away says goodbye: the daemon logs no broken
// connection for it, as it does for a connection simply closed (the witness
// that the daemon's log would show it).
TEST_F(LibvirtIntegrationTest, ClosedClientLeavesNoBrokenConnectionInTheDaemonLog) {
  const std::string broken = "End of file while reading data";
  auto client = Open(topology_.driver);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->GetDomainsInterfacesStates());
  // The fixture's readiness probe may have left such a line: the daemon's
  // one event loop has logged it by now, having answered our calls since.
  const size_t before = Count(daemon_->Log(), broken);
  client.reset();  // closes with CONNECT_CLOSE

  {
    auto stream = libvirtrpc::DialUnix(daemon_->SocketPath(), std::chrono::seconds(2));
    ASSERT_TRUE(stream) << stream.error().message();
    libvirtrpc::Connection raw(std::move(stream.value()));
    ASSERT_FALSE(raw.AuthList().error());
    ASSERT_FALSE(raw.ConnectOpen(topology_.driver, libvirtrpc::kConnectReadOnly));
  }  // closed without a word

  // Both ends have been handled once the daemon answers a later request.
  ASSERT_TRUE(daemon_->Answers());
  EXPECT_EQ(Count(daemon_->Log(), broken), before + 1) << "only the connection closed without CONNECT_CLOSE\n"
                                                       << daemon_->Log();
}

}  // namespace
}  // namespace quorle::libvirt
