#include "test/support/test_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/topology.h"
#include "test/support/virsh.h"

namespace quorle::testsupport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class TestDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestDaemon::StartServing(TopologyXML({.running = 2, .interfaces = 2, .shutOff = 1}));
    ASSERT_TRUE(started) << started.error().message();
    daemon_ = std::move(started.value().daemon);
    topology_ = started.value().topology;
    uri_ = topology_.virsh;
  }

  std::unique_ptr<TestDaemon> daemon_;
  ServedTopology topology_;
  std::string uri_;
};

// The served file lies in the daemon's directory, and its URIs are spelled
// out here, not by the functions that make them.
TEST_F(TestDaemonTest, ServedTopologyAndItsURIs) {
  EXPECT_EQ(topology_.path, daemon_->Dir() + "/node.xml");
  EXPECT_EQ(topology_.driver, "test://" + daemon_->Dir() + "/node.xml");
  EXPECT_EQ(topology_.virsh,
            "test+unix://" + daemon_->Dir() + "/node.xml?socket=" + daemon_->Dir() + "/run/libvirt-sock");
  auto other = daemon_->Serve("<node/>\n", "empty.xml");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other.value().driver, "test://" + daemon_->Dir() + "/empty.xml");
  auto names = VirshListNames(other.value().virsh, true);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_TRUE(names.value().empty());
}

TEST_F(TestDaemonTest, ServesGeneratedTopology) {
  auto all = VirshListNames(uri_, true);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_THAT(all.value(), ElementsAre("vm-1", "vm-2", "off-1"));
  auto running = VirshListNames(uri_, false);
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_THAT(running.value(), ElementsAre("vm-1", "vm-2"));

  auto ifaces = VirshDomIfList(uri_, "vm-2");
  ASSERT_TRUE(ifaces) << ifaces.error().message();
  ASSERT_EQ(ifaces->size(), 2u);
  EXPECT_EQ((*ifaces)[0].Device, "testnet0");
  EXPECT_EQ((*ifaces)[0].Mac, TopologyMac(true, 2, 0));
  EXPECT_EQ((*ifaces)[1].Device, "testnet1");
  EXPECT_EQ((*ifaces)[1].Mac, TopologyMac(true, 2, 1));

  auto stats = VirshDomIfStat(uri_, "vm-1", "testnet1");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_GT(stats->RxBytes, 0);
  EXPECT_GT(stats->TxPackets, 0);

  auto xml = VirshDumpXML(uri_, "vm-1");
  ASSERT_TRUE(xml) << xml.error().message();
  EXPECT_THAT(xml.value(), HasSubstr("<target dev='testnet1'/>"));
}

TEST_F(TestDaemonTest, ShutOffDomainHasNoStatistics) {
  auto stats = VirshDomIfStat(uri_, "off-1", "testnet0");
  ASSERT_FALSE(stats);
  EXPECT_THAT(stats.error().message(), HasSubstr("domain is not running"));
}

TEST_F(TestDaemonTest, FixedTopologyFile) {
  std::string uri = daemon_->VirshURI(TopologyFile("three_running_one_off.xml"));
  auto names = VirshListNames(uri, true);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_THAT(names.value(), ElementsAre("web", "db", "cache", "stopped"));
}

TEST_F(TestDaemonTest, StopAndRestartOnTheSameSocket) {
  pid_t first = daemon_->Pid();
  std::string socket = daemon_->SocketPath();
  ASSERT_FALSE(daemon_->Stop());
  EXPECT_FALSE(daemon_->Running());
  EXPECT_TRUE(processGone(first));
  EXPECT_FALSE(VirshListNames(uri_, true));

  ASSERT_FALSE(daemon_->Restart());
  EXPECT_TRUE(daemon_->Running());
  EXPECT_NE(daemon_->Pid(), first);
  EXPECT_EQ(daemon_->SocketPath(), socket);
  auto names = VirshListNames(uri_, true);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(names->size(), 3u);
}

// The launcher script execs libvirtd: the pid held is the daemon's, so
// stopping it by that pid stops the daemon and not a shell around it.
TEST_F(TestDaemonTest, HeldPidIsTheDaemonItself) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(daemon_->Pid()) + "/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(exe.filename(), "libvirtd");
}

TEST_F(TestDaemonTest, DestructionStopsTheDaemonAndRemovesItsDirectory) {
  pid_t pid = daemon_->Pid();
  std::string dir = daemon_->Dir();
  ASSERT_GT(pid, 0);
  daemon_.reset();
  EXPECT_TRUE(processGone(pid));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(TestDaemonStartTest, DaemonInheritsNoDescriptorOfTheTest) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  auto daemon = TestDaemon::Start();
  ASSERT_TRUE(daemon) << daemon.error().message();
  ::close(fds[1]);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  char c;
  // End of file: no other holder of the write end, the daemon included.
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
}

TEST(ParseDomIfStatTest, Outputs) {
  const std::string full =
      "testnet0 rx_bytes 10\ntestnet0 rx_packets 20\ntestnet0 rx_errs 3\ntestnet0 rx_drop 4\n"
      "testnet0 tx_bytes 50\ntestnet0 tx_packets 60\ntestnet0 tx_errs 7\ntestnet0 tx_drop -1\n\n";
  auto s = ParseDomIfStat(full);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s.value(), (VirshIfStats{10, 20, 3, 4, 50, 60, 7, -1}));

  for (const char* bad : {"", "testnet0 rx_bytes 10\n", "testnet0 rx_bytes x1\n"}) {
    EXPECT_FALSE(ParseDomIfStat(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorle::testsupport
