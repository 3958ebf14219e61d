// The built exporter against a real libvirt daemon (test driver): the values
// it reports, what promtool and a real Prometheus make of them, and how it
// behaves when the daemon goes away.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "test/e2e/e2e.h"
#include "test/support/test_daemon.h"
#include "test/support/virsh.h"

namespace quorle::e2e {
namespace {

using testsupport::TestDaemon;

// Two running domains with two and one interfaces make the three series that the tests below
// expect, both in the direct count and in the Prometheus query. The third domain starts shut off,
// to show that its interface is not reported. Changing the interfaces here means changing those
// numbers too.
constexpr const char* kTopology = R"(<node>
  <domain type='test'><name>vm1</name><memory>1048576</memory><vcpu>1</vcpu><os><type>hvm</type></os>
    <devices>
      <interface type='bridge'><mac address='52:54:00:00:01:01'/><source bridge='br0'/></interface>
      <interface type='bridge'><mac address='52:54:00:00:01:02'/><source bridge='br0'/></interface>
    </devices></domain>
  <domain type='test'><name>vm2</name><memory>1048576</memory><vcpu>1</vcpu><os><type>hvm</type></os>
    <devices>
      <interface type='bridge'><mac address='52:54:00:00:02:01'/><source bridge='br1'/></interface>
    </devices></domain>
  <domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'><name>off</name>
    <memory>1048576</memory><vcpu>1</vcpu><os><type>hvm</type></os>
    <devices><interface type='bridge'><mac address='52:54:00:00:03:01'/><source bridge='br0'/></interface></devices>
    <test:runstate>5</test:runstate></domain>
</node>
)";

// The counter families, by the name virsh domifstat gives each counter.
const std::vector<std::pair<std::string, std::string>> kFamilies = {
    {"rx_bytes", "quorle_bridge_traffic_receive_bytes_total"},
    {"rx_packets", "quorle_bridge_traffic_receive_packets_total"},
    {"rx_errs", "quorle_bridge_traffic_receive_errs_total"},
    {"rx_drop", "quorle_bridge_traffic_receive_drop_total"},
    {"tx_bytes", "quorle_bridge_traffic_transmit_bytes_total"},
    {"tx_packets", "quorle_bridge_traffic_transmit_packets_total"},
    {"tx_errs", "quorle_bridge_traffic_transmit_errs_total"},
    {"tx_drop", "quorle_bridge_traffic_transmit_drop_total"},
};

// The domain and device together pick out one interface's sample; the MAC address is then compared
// with that sample's label.
struct Nic {
  std::string vm, device, mac;
};

// Each test gets its own daemon serving kTopology, with virsh as the independent source of the
// expected values. Tests start the exporter as a local variable, so it is gone before the daemon
// is torn down.
class ExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TestDaemon::StartServing(kTopology);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use daemon_
    // without checking it.
    ASSERT_TRUE(d) << d.error().message();
    daemon_ = std::move(d.value().daemon);
    topology_ = d.value().topology;
  }

  // The running domains' interfaces as virsh reads them from the descriptions.
  std::vector<Nic> runningNics() {
    std::vector<Nic> nics;
    for (const char* vm : {"vm1", "vm2"}) {
      auto list = testsupport::VirshDomIfList(topology_.virsh, vm);
      EXPECT_TRUE(list) << list.error().message();
      // A failed listing is recorded and its domain left out, so the caller's check on the number
      // of interfaces stops the test.
      if (!list) continue;
      for (const auto& i : list.value()) nics.push_back({vm, i.Device, i.Mac});
    }
    return nics;
  }

  // counter name ("rx_bytes") -> value, for one interface, as virsh reads it.
  std::map<std::string, double> domifstat(const Nic& nic) {
    auto st = testsupport::VirshDomIfStat(topology_.virsh, nic.vm, nic.device);
    EXPECT_TRUE(st) << st.error().message();
    // After a failed read the map is empty, so a later at() throws instead of comparing against a
    // made-up zero.
    if (!st) return {};
    const auto& v = st.value();
    return {{"rx_bytes", v.RxBytes}, {"rx_packets", v.RxPackets}, {"rx_errs", v.RxErrs}, {"rx_drop", v.RxDrop},
            {"tx_bytes", v.TxBytes}, {"tx_packets", v.TxPackets}, {"tx_errs", v.TxErrs}, {"tx_drop", v.TxDrop}};
  }

  errors::Result<std::unique_ptr<Exporter>> startExporter(const std::vector<std::string>& extra = {}) {
    return Exporter::Start(daemon_->SocketPath(), topology_.driver, extra);
  }

  std::unique_ptr<TestDaemon> daemon_;
  testsupport::ServedTopology topology_;
};

// The counters may move while the test runs, so exact equality cannot be asked for. Reading virsh
// before and after the scrape brackets each value instead: with 100 before and 140 after, a
// scraped 120 passes and 90 or 150 fails.
TEST_F(ExporterTest, ReportsEveryInterfaceOfEveryRunningDomainWithDaemonValues) {
  auto exp = startExporter();
  ASSERT_TRUE(exp) << exp.error().message();
  auto nics = runningNics();
  ASSERT_EQ(nics.size(), 3u);

  std::vector<std::map<std::string, double>> before;
  for (const auto& nic : nics) before.push_back(domifstat(nic));
  auto resp = exp.value()->Get("/metrics");
  ASSERT_TRUE(resp) << resp.error().message();
  std::vector<std::map<std::string, double>> after;
  for (const auto& nic : nics) after.push_back(domifstat(nic));

  ASSERT_EQ(resp->status, 200) << resp->body;
  auto page = ParseText(resp->body);
  ASSERT_TRUE(page) << page.error().message();
  for (const auto& [stat, family] : kFamilies) {
    SCOPED_TRACE(family);
    EXPECT_EQ(page->types[family], "counter");
    auto samples = page->Of(family);
    // Together with the lookup below, which must find each interface, the equal count rules out
    // extra and duplicate series.
    ASSERT_EQ(samples.size(), nics.size());
    for (size_t i = 0; i < nics.size(); ++i) {
      const Sample* found = nullptr;
      for (const Sample* s : samples) {
        // at() throws when a label is missing, which fails the test just as a wrong value would.
        if (s->labels.at("VM") == nics[i].vm && s->labels.at("DEVICE") == nics[i].device) found = s;
      }
      ASSERT_NE(found, nullptr) << nics[i].vm << " " << nics[i].device;
      // The four are VM, DEVICE, MAC and HOST, all checked by value here, so an added label fails
      // the test.
      EXPECT_EQ(found->labels.size(), 4u);
      EXPECT_EQ(found->labels.at("MAC"), nics[i].mac);
      EXPECT_EQ(found->labels.at("HOST"), HostName());
      EXPECT_GE(found->value, before[i].at(stat));
      EXPECT_LE(found->value, after[i].at(stat));
    }
  }
  EXPECT_EQ(resp->body.find("VM=\"off\""), std::string::npos) << "a shut-off domain has no counters";
  EXPECT_NE(exp.value()->Dir().Log().find("(connect libvirt success)"), std::string::npos);
}

// promtool exits with a non-zero status when it rejects the page, and Shell turns that into an
// error.
TEST_F(ExporterTest, PromtoolAcceptsTheTextExposition) {
  auto exp = startExporter();
  ASSERT_TRUE(exp) << exp.error().message();
  auto resp = exp.value()->Get("/metrics");
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->status, 200);
  // Serves only as a temporary directory that cleans up after itself; no exporter runs in it.
  RunDir scratch;
  std::string page = scratch.Path() + "/page.txt";
  std::ofstream(page) << resp->body;
  // promtool's complaints are sent to standard output because Shell captures nothing else, and
  // they then appear in the failure message.
  auto out = Shell("/usr/bin/promtool check metrics < '" + page + "' 2>&1");
  EXPECT_TRUE(out) << out.error().message();
}

// A real Prometheus server scrapes the exporter; its query API must return
// the series of every interface. With native histograms enabled it asks for
// the delimited protocol-buffer format first, which only this test has a
// real Prometheus read (the text format it reads in the fleet test and the
// header-timeout test; promtool checks it above).
TEST_F(ExporterTest, PrometheusReadsTheProtobufExposition) {
  auto exp = startExporter();
  ASSERT_TRUE(exp) << exp.error().message();
  RunDir prom;
  std::string config = prom.Path() + "/prom.yml";
  // Scraping every second lets the series appear well inside the 60-second wait below. The timeout
  // is set alongside because Prometheus does not accept one longer than the interval.
  std::ofstream(config) << "global: {scrape_interval: 1s, scrape_timeout: 1s}\n"
                        << "scrape_configs: [{job_name: quorle, static_configs: [{targets: ['127.0.0.1:"
                        << exp.value()->Port() << "']}]}]\n";
  int promPort = FreePort();
  std::vector<std::string> args{"--config.file=" + config, "--storage.tsdb.path=" + prom.Path() + "/tsdb",
                                "--web.listen-address=127.0.0.1:" + std::to_string(promPort)};
  args.push_back("--enable-feature=native-histograms");
  auto server = Process::Start("/usr/bin/prometheus", args, prom.Path());
  ASSERT_TRUE(server) << server.error().message();

  // Poll the query API until the series show up, within a bounded deadline.
  const std::string query =
      "/api/v1/query?query=count(quorle_bridge_traffic_transmit_bytes_total%7BHOST%3D%22" + HostName() + "%22%7D)";
  std::string last;
  const auto seen = [&] {
    // A finished query ends like "value":[1700000000,"3"], where 3 is the number of interfaces of
    // running domains. Before the first scrape is stored the result is empty and has no value, so
    // polling goes on.
    return last.find("\"value\":[") != std::string::npos && last.find(",\"3\"]") != std::string::npos;
  };
  Eventually(
      [&] {
        // A server that has ended will not answer any more, so the wait stops at once and the
        // assertion after it prints its stderr.
        if (!server.value()->Running()) return true;
        auto resp = Get(promPort, query);
        // Only successful answers are kept, so an error while Prometheus is still starting does
        // not replace the text shown on failure.
        if (resp && resp->status == 200) last = resp->body;
        return seen();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(250));
  ASSERT_TRUE(server.value()->Running()) << server.value()->Stderr();
  EXPECT_TRUE(seen()) << "last answer: " << last << "\nprometheus: " << server.value()->Stderr().substr(0, 4000);

  // Prometheus sets up to 1 for a target whose latest scrape succeeded. The exporter is the sole
  // target configured, so the 1 can only be its own.
  auto up = Get(promPort, "/api/v1/query?query=up");
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_NE(up->body.find(",\"1\"]"), std::string::npos) << up->body;
  server.value()->Stop();
}

// After the daemon restarts, the exporter keeps answering with status 200 but reports
// quorle_libvirt_up as 0 and leaves out the counter families, rather than serving old values or
// exiting. The test also pins down how repeated failures are logged.
TEST_F(ExporterTest, RestartedDaemonGivesFailedGatherLineAndNoFamilies) {
  auto exp = startExporter();
  ASSERT_TRUE(exp) << exp.error().message();
  auto first = exp.value()->Get("/metrics");
  ASSERT_TRUE(first) << first.error().message();
  // Shows that the families were there before the restart, so their absence afterwards means
  // something.
  ASSERT_NE(first->body.find("quorle_bridge_traffic_receive_bytes_total{"), std::string::npos);

  // Restart returns an error that is false on success.
  ASSERT_FALSE(daemon_->Restart());
  // Three scrapes are made so that one failure is logged and two are only counted, which gives the
  // failures=2 expected at the end. All three have to fall within the same 60-second interval.
  for (int scrape = 1; scrape <= 3; ++scrape) {
    auto resp = exp.value()->Get("/metrics");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    auto page = ParseText(resp->body);
    ASSERT_TRUE(page) << page.error().message();
    for (const auto& [stat, family] : kFamilies) EXPECT_TRUE(page->Of(family).empty()) << family;
    EXPECT_EQ(page->types.size(), 4u) << "only the two scrape instruments, the up gauge and build_info: "
                                      << resp->body;
    ASSERT_EQ(page->Of("quorle_libvirt_up").size(), 1u) << resp->body;
    EXPECT_EQ(page->Of("quorle_libvirt_up")[0]->value, 0);

    std::string log = exp.value()->Dir().Log();
    size_t lines = 0;
    for (size_t at = log.find("(get domains interfaces states failed)"); at != std::string::npos;
         at = log.find("(get domains interfaces states failed)", at + 1)) {
      ++lines;
    }
    // Checked after every scrape: the total stays at one line after the second and third failures
    // as well.
    EXPECT_EQ(lines, 1u) << "the first failure of the minute is written, the others counted\n" << log;
  }
  EXPECT_TRUE(exp.value()->Proc().Running());
  // Stop waits for the process to exit, so the log read next already holds the closing summary.
  // The SIGKILL sent by the destructor would leave no chance to write it.
  exp.value()->Proc().Stop();  // the count is written on the way out
  EXPECT_NE(exp.value()->Dir().Log().find("(failed gathers not logged one by one) failures=2 interval=60s\n"),
            std::string::npos)
      << exp.value()->Dir().Log();
}

}  // namespace
}  // namespace quorle::e2e
