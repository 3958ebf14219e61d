// Feeds the text exposition of a service-like registry to promtool's metric
// checker. Skipped when promtool is not installed.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/metrics/handler.h"
#include "platform/metrics/testutil.h"

namespace quorle::metrics {
namespace {

constexpr const char* kPromtool = "/usr/bin/promtool";

struct RunResult {
  int status = -1;
  std::string output;
};

RunResult runPromtool(const std::string& input) {
  // A file of its own: ctest runs the cases of this binary in parallel.
  std::string path = ::testing::TempDir() + "metrics_promtool_XXXXXX";
  RunResult result;
  int fd = mkstemp(path.data());
  if (fd < 0) return result;
  close(fd);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
  std::string command = std::string(kPromtool) + " check metrics < " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) result.output.append(buf, n);
  int rc = pclose(pipe);
  result.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::remove(path.c_str());
  return result;
}

// The eight traffic families of two VMs with two interfaces each, plus the
// scrape instruments, as the service exposes them.
std::string serviceScrape() {
  const char* names[] = {"receive_bytes", "receive_packets", "receive_errs", "receive_drop",
                         "transmit_bytes", "transmit_packets", "transmit_errs", "transmit_drop"};
  std::vector<DescPtr> descs;
  for (const char* name : names) {
    std::string words = name;
    words[words.find('_')] = ' ';
    descs.push_back(Desc::New(std::string("quorle_bridge_traffic_") + name + "_total",
                              "traffic " + words + " total", {"VM", "DEVICE", "MAC"},
                              {{"HOST", "host-1.example"}}));
  }
  std::vector<Metric> metrics;
  int n = 0;
  for (std::string vm : {"web \"front\"", "db\\main"}) {
    for (std::string dev : {"vnet0", "vnet1"}) {
      for (const auto& d : descs) {
        metrics.push_back(testing::MustMetric(d, ValueType::Counter, 1e9 + 12345.0 * n++,
                                              {vm, dev, "52:54:00:12:34:5" + std::to_string(n % 10)}));
      }
    }
  }
  Registry registry;
  EXPECT_FALSE(registry.Register(testing::StaticCollector(descs, metrics)));
  auto handler = InstrumentMetricHandler(registry, HandlerFor(registry, {}));
  EXPECT_TRUE(handler.ok());
  testing::FakeResponse w;
  handler.value()(w, http::Request{});
  EXPECT_EQ(w.status(), 200);
  return w.body;
}

TEST(PromtoolTest, ServiceScrapePassesCheckMetrics) {
  if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  std::string scrape = serviceScrape();
  ASSERT_NE(scrape.find("quorle_bridge_traffic_transmit_drop_total{DEVICE=\"vnet1\",HOST=\"host-1.example\""),
            std::string::npos);
  RunResult result = runPromtool(scrape);
  EXPECT_EQ(result.status, 0) << result.output << "\n--- input:\n" << scrape;
  EXPECT_EQ(result.output, "");
}

// The checker itself must be able to fail, or the test above proves nothing.
TEST(PromtoolTest, CheckerRejectsBrokenText) {
  if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  RunResult result = runPromtool("# TYPE x counter\nx{a=\"unterminated} 1\n");
  EXPECT_NE(result.status, 0) << result.output;
}

}  // namespace
}  // namespace quorle::metrics
