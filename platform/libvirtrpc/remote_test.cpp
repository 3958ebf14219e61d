#include "platform/libvirtrpc/remote.h"

#include <gtest/gtest.h>

#include "platform/libvirtrpc/protocol.h"
#include "platform/libvirtrpc/testing/fake_daemon.h"

namespace quorle::libvirtrpc {
namespace {

using testing::FakeDaemon;
using testing::MakeDomain;

TEST(ConnectionTest, HappyPath) {
  FakeDaemon daemon;
  daemon.SetDomains({MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {1, 2, 3, 4, 5, 6, 7, -1}}})});
  auto fd = DialUnix(daemon.SocketPath(), std::chrono::seconds(2));
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  Connection conn(std::move(fd.value()));
  auto auth = conn.AuthList();
  ASSERT_TRUE(auth.ok()) << auth.error().message();
  EXPECT_EQ(auth.value(), std::vector<int32_t>{kAuthNone});
  ASSERT_FALSE(conn.ConnectOpen("qemu:///system", 0));
  auto doms = conn.ConnectListAllDomains(1, 0);
  ASSERT_TRUE(doms.ok()) << doms.error().message();
  ASSERT_EQ(doms->size(), 1u);
  EXPECT_EQ((*doms)[0].name, "vm1");
  auto xml = conn.DomainGetXMLDesc((*doms)[0], 0);
  ASSERT_TRUE(xml.ok()) << xml.error().message();
  EXPECT_NE(xml->find("vnet0"), std::string::npos);
  auto stats = conn.DomainInterfaceStats((*doms)[0], "vnet0");
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->rx_bytes, 1);
  EXPECT_EQ(stats->tx_drop, -1);
}

}  // namespace
}  // namespace quorle::libvirtrpc
