// quorle_libvirt_up in the built exporter against a real libvirt daemon:
// 1 whenever the daemon answered (whatever it runs), 0 once it is gone,
// and promtool accepts the page either way.
#include <gtest/gtest.h>

#include <fstream>

#include "test/e2e/e2e.h"
#include "test/support/test_daemon.h"
#include "test/support/topology.h"

namespace quorle::e2e {
namespace {

using testsupport::TestDaemon;

const char* const kUpHelp = "1 if the libvirt daemon answered this scrape's gather, 0 if the gather failed.";

// One scrape: the page, parsed, and promtool's verdict on it.
struct Scrape {
  std::string body;
  Exposition page;
};

Scrape scrapeAndLint(Exporter& exp) {
  auto resp = exp.Get("/metrics");
  EXPECT_TRUE(resp) << resp.error().message();
  if (!resp) return {};
  EXPECT_EQ(resp->status, 200) << resp->body;
  auto page = ParseText(resp->body);
  EXPECT_TRUE(page) << page.error().message();
  RunDir scratch;
  std::string path = scratch.Path() + "/page.txt";
  std::ofstream(path) << resp->body;
  auto lint = Shell("/usr/bin/promtool check metrics < '" + path + "' 2>&1");
  EXPECT_TRUE(lint) << lint.error().message() << "\n" << resp->body;
  return {resp->body, page ? page.value() : Exposition{}};
}

// The gauge's one sample; checks its type, help and labels on the way.
double upValue(const Scrape& s) {
  auto up = s.page.Of("quorle_libvirt_up");
  EXPECT_EQ(up.size(), 1u) << s.body;
  if (up.size() != 1) return -1;
  EXPECT_EQ(s.page.types.at("quorle_libvirt_up"), "gauge");
  EXPECT_EQ(s.page.helps.at("quorle_libvirt_up"), kUpHelp);
  EXPECT_EQ(up[0]->labels, (std::map<std::string, std::string>{{"HOST", HostName()}}));
  return up[0]->value;
}

size_t trafficSamples(const Scrape& s) {
  size_t n = 0;
  for (const auto& sample : s.page.samples) n += sample.name.rfind("quorle_bridge_traffic_", 0) == 0;
  return n;
}

TEST(LibvirtUpE2ETest, OneWheneverTheDaemonAnswers) {
  struct Case {
    const char* name;
    std::string topology;  // "" for the driver's built-in one
    size_t traffic;        // traffic samples expected
  };
  const std::vector<Case> cases = {
      {"built-in domain", "", 8},
      {"no domains", "<node></node>\n", 0},
      {"only a shut-off domain", testsupport::TopologyXML({.running = 0, .interfaces = 1, .shutOff = 1}), 0},
      {"running domain without interfaces", testsupport::TopologyXML({.running = 1, .interfaces = 0}), 0},
  };
  auto daemon = TestDaemon::Start();
  ASSERT_TRUE(daemon) << daemon.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string driver = "test:///default";
    if (!c.topology.empty()) {
      auto served =
          daemon.value()->Serve(c.topology, std::string("node-") + std::to_string(&c - cases.data()) + ".xml");
      ASSERT_TRUE(served) << served.error().message();
      driver = served.value().driver;
    }
    auto exp = Exporter::Start(daemon.value()->SocketPath(), driver);
    ASSERT_TRUE(exp) << exp.error().message();
    Scrape s = scrapeAndLint(*exp.value());
    EXPECT_EQ(upValue(s), 1);
    EXPECT_EQ(trafficSamples(s), c.traffic) << s.body;
    EXPECT_EQ(exp.value()->Dir().Log().find("[ERR]"), std::string::npos) << exp.value()->Dir().Log();
  }
}

// The daemon restarts under a running exporter: every later scrape has the
// gauge at 0 and none of the traffic families, and a restarted exporter is
// back to 1 with its counters.
TEST(LibvirtUpE2ETest, ZeroAfterTheDaemonRestartsUntilTheExporterDoes) {
  auto daemon = TestDaemon::Start();
  ASSERT_TRUE(daemon) << daemon.error().message();
  auto exp = Exporter::Start(daemon.value()->SocketPath(), "test:///default");
  ASSERT_TRUE(exp) << exp.error().message();
  Scrape before = scrapeAndLint(*exp.value());
  EXPECT_EQ(upValue(before), 1);
  EXPECT_EQ(trafficSamples(before), 8u);

  ASSERT_FALSE(daemon.value()->Restart());
  for (int n = 0; n < 2; ++n) {
    Scrape failed = scrapeAndLint(*exp.value());
    EXPECT_EQ(upValue(failed), 0);
    EXPECT_EQ(trafficSamples(failed), 0u) << failed.body;
  }

  exp.value().reset();
  auto again = Exporter::Start(daemon.value()->SocketPath(), "test:///default");
  ASSERT_TRUE(again) << again.error().message();
  Scrape after = scrapeAndLint(*again.value());
  EXPECT_EQ(upValue(after), 1);
  EXPECT_EQ(trafficSamples(after), 8u);
}

}  // namespace
}  // namespace quorle::e2e
