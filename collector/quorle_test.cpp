#include "collector/quorle.h"

#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/logger/logger.h"
#include "pkg/logger/testing/capture.h"
#include "platform/http/response.h"
#include "pkg/libvirt/testing/fake_daemon.h"
#include "platform/metrics/handler.h"
#include "test/support/eventually.h"

namespace quorle::collector {
namespace {

namespace rpc = libvirt::testing;
namespace fake = libvirt::testing;
using namespace std::chrono_literals;
using testsupport::Eventually;

using LogCapture = logger::testing::LineCapture;

HostSource fixedHost(std::string node) {
  return HostSource{[node] { return node; },
                    []() -> errors::Result<std::string> { return errors::Error::New("not expected"); }};
}

// "name{labels}" -> value, for every sample of a text exposition.
using Samples = std::map<std::string, double>;

std::string series(const std::string& family, const std::string& device, const std::string& mac,
                   const std::string& vm, const std::string& host = "hv01") {
  return family + "{DEVICE=\"" + device + "\",HOST=\"" + host + "\",MAC=\"" + mac + "\",VM=\"" + vm + "\"}";
}

const std::vector<std::string> kFamilies = {
    "quorle_bridge_traffic_receive_bytes_total",  "quorle_bridge_traffic_receive_packets_total",
    "quorle_bridge_traffic_receive_errs_total",   "quorle_bridge_traffic_receive_drop_total",
    "quorle_bridge_traffic_transmit_bytes_total", "quorle_bridge_traffic_transmit_packets_total",
    "quorle_bridge_traffic_transmit_errs_total",  "quorle_bridge_traffic_transmit_drop_total",
};
const std::string kUpSeries = "quorle_libvirt_up{HOST=\"hv01\"}";
const std::string kUpHelp = "1 if the libvirt daemon answered this scrape's gather, 0 if the gather failed.";

const std::vector<std::string> kHelps = {
    "traffic receive bytes total",  "traffic receive packets total",  "traffic receive errs total",
    "traffic receive drop total",   "traffic transmit bytes total",   "traffic transmit packets total",
    "traffic transmit errs total",  "traffic transmit drop total",
};

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = logger::Log;
    log_ = logger::newLogger(capture_);
    logger::Log = log_.get();
  }
  void TearDown() override { logger::Log = saved_; }

  std::shared_ptr<QuorleCollector> newCollector(HostSource hosts = fixedHost("hv01"),
                                                CollectorOptions options = {}) {
    options.hosts = std::move(hosts);
    auto c = NewQuorleCollector(daemon_.SocketPath(), "test:///default", options);
    EXPECT_TRUE(c) << c.error().message();
    return c ? c.value() : nullptr;
  }

  // A registry holding `c` and its exposition handler, as the service has them.
  struct Endpoint {
    metrics::Registry registry;
    http::Handler handler;
  };
  std::unique_ptr<Endpoint> endpoint(std::shared_ptr<QuorleCollector> c) {
    auto e = std::make_unique<Endpoint>();
    auto err = e->registry.Register(c);
    EXPECT_FALSE(err) << err.message();
    e->handler = metrics::HandlerFor(e->registry, metrics::HandlerOpts{});
    return e;
  }

  // One scrape in the text format: its traffic samples, without the up gauge,
  // whose value goes to *up (NaN when the page has none); the body goes to
  // *body.
  // `timeout`: the scrape timeout header's value, if any.
  Samples scrape(Endpoint& e, std::string* body = nullptr, double* up = nullptr, const char* timeout = nullptr) {
    http::BufferedResponse w([](std::string_view) {});
    http::Request r;
    r.Method = "GET";
    r.RequestURI = r.Path = "/metrics";
    r.RemoteAddr = "127.0.0.1:40000";
    if (timeout != nullptr) r.Header.Add(metrics::kScrapeTimeoutHeader, timeout);
    e.handler(w, r);
    EXPECT_EQ(w.Status(), 200) << w.Body();
    if (body) *body = w.Body();
    Samples samples;
    std::istringstream in(w.Body());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto sp = line.rfind(' ');
      samples[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
    }
    auto gauge = samples.find(kUpSeries);
    if (up) *up = gauge == samples.end() ? std::nan("") : gauge->second;
    if (gauge != samples.end()) samples.erase(gauge);
    return samples;
  }

  // The up gauge of one scrape; NaN when the page has none.
  double scrapeUp(Endpoint& e) {
    double up = std::nan("");
    scrape(e, nullptr, &up);
    return up;
  }

  fake::FakeDaemon daemon_;
  LogCapture capture_;
  std::unique_ptr<logger::Logger> log_;
  logger::Logger* saved_ = nullptr;
};

TEST_F(CollectorTest, ConstructionLogsConnectSuccessWithUriDriverHost) {
  auto c = newCollector();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Uri, daemon_.SocketPath());
  EXPECT_EQ(c->Driver, "test:///default");
  auto lines = capture_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" [INF] (connect libvirt success) driver=test:///default host=hv01 uri=" +
                          daemon_.SocketPath() + "\n"),
            std::string::npos)
      << lines[0];
  auto open = daemon_.CallsTo(rpc::kProcConnectOpen);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].name, "test:///default");
}

TEST_F(CollectorTest, ConnectionFailureIsReturnedUnchangedAndNotLogged) {
  auto c = NewQuorleCollector(daemon_.SocketPath() + ".missing", "test:///default", {.hosts = fixedHost("hv01")});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), errors::Kind::kNotFound);
  EXPECT_EQ(c.error().message().rfind("connect libvirt socket failed,err:", 0), 0u) << c.error().message();
  EXPECT_TRUE(capture_.Lines().empty());
}

TEST_F(CollectorTest, UnreadableHostNameFailsConstruction) {
  HostSource none{[] { return std::string(); },
                  []() -> errors::Result<std::string> {
                    return errors::Error::New("open /proc/sys/kernel/hostname: No such file or directory");
                  }};
  auto c = NewQuorleCollector(daemon_.SocketPath(), "test:///default", {.hosts = none});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "get host name failed,err:open /proc/sys/kernel/hostname: No such file or directory");
  EXPECT_EQ(c.error().kind(), errors::Kind::kOther) << "start-up names no connection fix for it";
  EXPECT_TRUE(capture_.With("connect libvirt success").empty());
}

TEST_F(CollectorTest, DescribeHandsTheEightCountersThenTheUpGauge) {
  auto c = newCollector();
  ASSERT_TRUE(c);
  std::vector<metrics::DescPtr> descs;
  c->Describe([&](metrics::DescPtr d) { descs.push_back(std::move(d)); });
  ASSERT_EQ(descs.size(), kFamilies.size() + 1);
  const auto& up = descs.back();
  EXPECT_EQ(up->fqName(), "quorle_libvirt_up");
  EXPECT_EQ(up->help(), kUpHelp);
  EXPECT_TRUE(up->variableLabels().empty());
  ASSERT_EQ(up->constLabelPairs().size(), 1u);
  EXPECT_EQ(up->constLabelPairs()[0].name, "HOST");
  EXPECT_EQ(up->constLabelPairs()[0].value, "hv01");
  EXPECT_FALSE(up->err());
  for (size_t i = 0; i < kFamilies.size(); ++i) {
    SCOPED_TRACE(kFamilies[i]);
    EXPECT_EQ(descs[i]->fqName(), kFamilies[i]);
    EXPECT_EQ(descs[i]->help(), kHelps[i]);
    EXPECT_EQ(descs[i]->variableLabels(), (std::vector<std::string>{"VM", "DEVICE", "MAC"}));
    ASSERT_EQ(descs[i]->constLabelPairs().size(), 1u);
    EXPECT_EQ(descs[i]->constLabelPairs()[0].name, "HOST");
    EXPECT_EQ(descs[i]->constLabelPairs()[0].value, "hv01");
    EXPECT_FALSE(descs[i]->err());
  }
  EXPECT_EQ(daemon_.CallCount(rpc::kProcConnectListAllDomains), 0) << "describing never asks the daemon";
}

TEST_F(CollectorTest, OneInterfaceGivesEightCountersWithLabelsAndHelp) {
  daemon_.SetDomains({fake::MakeDomain(
      "vm1", {{"vnet0", "52:54:00:00:00:01",
               {.rx_bytes = 1, .rx_packets = 2, .rx_errs = 3, .rx_drop = 4, .tx_bytes = 5, .tx_packets = 6,
                .tx_errs = 7, .tx_drop = 8}}})});
  auto e = endpoint(newCollector());
  std::string body;
  double up = 0;
  auto samples = scrape(*e, &body, &up);
  ASSERT_EQ(samples.size(), 8u) << body;
  EXPECT_EQ(up, 1);
  EXPECT_NE(body.find("# HELP quorle_libvirt_up " + kUpHelp + "\n# TYPE quorle_libvirt_up gauge\n" + kUpSeries +
                      " 1\n"),
            std::string::npos)
      << body;
  for (size_t i = 0; i < kFamilies.size(); ++i) {
    auto key = series(kFamilies[i], "vnet0", "52:54:00:00:00:01", "vm1");
    ASSERT_EQ(samples.count(key), 1u) << key << "\n" << body;
    EXPECT_EQ(samples[key], static_cast<double>(i + 1)) << key;
    EXPECT_NE(body.find("# HELP " + kFamilies[i] + " " + kHelps[i] + "\n# TYPE " + kFamilies[i] + " counter\n"),
              std::string::npos)
        << body;
  }
  EXPECT_TRUE(capture_.With("[ERR]").empty());
}

TEST_F(CollectorTest, EveryInterfaceOfEveryDomain) {
  daemon_.SetDomains({
      fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {.rx_bytes = 10}},
                               {"vnet1", "52:54:00:00:00:02", {.rx_bytes = 11}}}),
      fake::MakeDomain("vm2", {{"vnet2", "52:54:00:00:00:03", {.rx_bytes = 20}}}),
      fake::MakeDomain("bare", {}),
  });
  auto e = endpoint(newCollector());
  auto samples = scrape(*e);
  EXPECT_EQ(samples.size(), 3u * 8u);
  const std::string rx = kFamilies[0];
  EXPECT_EQ(samples[series(rx, "vnet0", "52:54:00:00:00:01", "vm1")], 10);
  EXPECT_EQ(samples[series(rx, "vnet1", "52:54:00:00:00:02", "vm1")], 11);
  EXPECT_EQ(samples[series(rx, "vnet2", "52:54:00:00:00:03", "vm2")], 20);
}

TEST_F(CollectorTest, NoDomainsGivesNoCountersAndLogsNothing) {
  auto e = endpoint(newCollector());
  double up = 0;
  EXPECT_TRUE(scrape(*e, nullptr, &up).empty());
  EXPECT_EQ(up, 1) << "no domains is an answer, not a failure";
  EXPECT_EQ(capture_.Lines().size(), 1u) << "only the connect line";
}

// Counters are converted to the nearest double and otherwise left alone.
TEST_F(CollectorTest, CounterValuesConvertToNearestDouble) {
  struct Case {
    int64_t in;
    double out;
  };
  const std::vector<Case> cases = {
      {0, 0},
      {(int64_t{1} << 53) + 1, 9007199254740992.0},
      {(int64_t{1} << 53) + 3, 9007199254740996.0},
      {-5, -5},
      {INT64_MAX, 9223372036854775808.0},
      {INT64_MIN, -9223372036854775808.0},
  };
  std::vector<fake::FakeNic> nics;
  for (size_t i = 0; i < cases.size(); ++i) {
    nics.push_back({"vnet" + std::to_string(i), "52:54:00:00:00:0" + std::to_string(i), {.tx_bytes = cases[i].in}});
  }
  daemon_.SetDomains({fake::MakeDomain("vm1", nics)});
  auto e = endpoint(newCollector());
  auto samples = scrape(*e);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto key = series("quorle_bridge_traffic_transmit_bytes_total", "vnet" + std::to_string(i),
                      "52:54:00:00:00:0" + std::to_string(i), "vm1");
    ASSERT_EQ(samples.count(key), 1u) << key;
    EXPECT_EQ(samples[key], cases[i].out) << cases[i].in;
  }
}

// A failed gather at any step: one error line per scrape, none of the eight
// families, never a partial set, the up gauge at 0; the next scrape tries
// again, and once the fault clears the counters and the gauge's 1 are back.
TEST_F(CollectorTest, FailedGatherLogsOnceAndHandsOnlyTheGaugeAtZero) {
  struct Case {
    const char* name;
    int32_t proc;
  };
  for (const Case& c : {Case{"list", rpc::kProcConnectListAllDomains}, Case{"describe", rpc::kProcDomainGetXMLDesc},
                        Case{"stats", rpc::kProcDomainInterfaceStats}}) {
    SCOPED_TRACE(c.name);
    fake::FakeDaemon daemon;
    daemon.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {.rx_bytes = 1}}}),
                       fake::MakeDomain("vm2", {{"vnet1", "52:54:00:00:00:02", {.rx_bytes = 2}}})});
    // Only the last call of the step fails, so the gather has made progress by then.
    std::atomic<bool> failing{true};
    daemon.Handle(c.proc, [&](const fake::Call& call) {
      bool last = call.proc == rpc::kProcConnectListAllDomains || (call.domain && call.domain->name == "vm2");
      if (failing && last) return fake::Reply::Error(1, "internal error: boom");
      return daemon.ModelReply(call);
    });
    LogCapture capture;
    auto log = logger::newLogger(capture);
    logger::Log = log.get();
    auto made = NewQuorleCollector(daemon.SocketPath(), "test:///default", {.hosts = fixedHost("hv01")});
    ASSERT_TRUE(made) << made.error().message();
    auto e = endpoint(made.value());

    for (int n = 1; n <= 2; ++n) {
      double up = 1;
      EXPECT_TRUE(scrape(*e, nullptr, &up).empty());
      EXPECT_EQ(up, 0);
      auto errs = capture.With("[ERR]");
      ASSERT_EQ(errs.size(), static_cast<size_t>(n));
      EXPECT_NE(errs.back().find("[ERR] (get domains interfaces states failed) error="), std::string::npos) << errs.back();
      EXPECT_NE(errs.back().find("internal error: boom"), std::string::npos) << errs.back();
    }
    failing = false;
    double up = 0;
    EXPECT_EQ(scrape(*e, nullptr, &up).size(), 16u) << "the next scrape tries again";
    EXPECT_EQ(up, 1);
    logger::Log = log_.get();
  }
}

TEST_F(CollectorTest, LostDaemonConnectionFailsEveryLaterScrape) {
  daemon_.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {}}})});
  auto e = endpoint(newCollector());
  double up = 0;
  EXPECT_EQ(scrape(*e, nullptr, &up).size(), 8u);
  EXPECT_EQ(up, 1);
  daemon_.DropClients();
  for (int n = 1; n <= 3; ++n) {
    up = 1;
    EXPECT_TRUE(scrape(*e, nullptr, &up).empty());
    EXPECT_EQ(up, 0) << "the client is never re-made: the gauge stays 0 until a restart";
    EXPECT_EQ(capture_.With("(get domains interfaces states failed)").size(), static_cast<size_t>(n));
  }
}

// A daemon whose listing is held until the test lets it go: a gather in
// progress for as long as the test needs one.
class HeldListing {
 public:
  explicit HeldListing(fake::FakeDaemon& daemon) : daemon_(daemon) {
    daemon_.Handle(rpc::kProcConnectListAllDomains, [this](const fake::Call& call) {
      release_.wait();
      return daemon_.ModelReply(call);
    });
  }
  ~HeldListing() { Release(); }
  void Release() {
    std::call_once(once_, [this] { go_.set_value(); });
  }

 private:
  fake::FakeDaemon& daemon_;
  std::promise<void> go_;
  std::shared_future<void> release_ = go_.get_future().share();
  std::once_flag once_;
};

// The daemon calls other than the connection's opening, in order.
std::vector<int32_t> gatherCalls(fake::FakeDaemon& daemon) {
  std::vector<int32_t> procs;
  for (const auto& call : daemon.Calls()) {
    if (call.proc != rpc::kProcAuthList && call.proc != rpc::kProcConnectOpen) procs.push_back(call.proc);
  }
  return procs;
}

// Scrapes that come while a gather runs wait for it and share its result:
// N scrapes, one round of daemon calls, every scrape the whole page; the
// next scrape after it gathers anew. A failed shared gather is logged once
// and every scrape sharing it gets the gauge at 0.
TEST_F(CollectorTest, ConcurrentCollectionsShareOneGather) {
  struct Case {
    const char* name;
    bool fail;
  };
  for (const Case& tc : {Case{"answered", false}, Case{"failed", true}}) {
    SCOPED_TRACE(tc.name);
    fake::FakeDaemon daemon;
    daemon.SetDomains(
        {fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {}}, {"vnet1", "52:54:00:00:00:02", {}}})});
    LogCapture capture;
    auto log = logger::newLogger(capture);
    logger::Log = log.get();
    auto made = NewQuorleCollector(daemon.SocketPath(), "test:///default", {.hosts = fixedHost("hv01")});
    ASSERT_TRUE(made) << made.error().message();
    auto c = made.value();
    std::promise<void> go;
    std::shared_future<void> release = go.get_future().share();
    daemon.Handle(rpc::kProcConnectListAllDomains, [&](const fake::Call& call) {
      release.wait();
      return tc.fail ? fake::Reply::Error(1, "internal error: boom") : daemon.ModelReply(call);
    });

    constexpr int kScrapes = 8;
    std::vector<std::vector<double>> handed(kScrapes);  // the values each scrape got
    std::vector<std::thread> scrapes;
    scrapes.emplace_back([&] { c->Collect([&](metrics::Metric m) { handed[0].push_back(m.value()); }, {}); });
    ASSERT_TRUE(daemon.WaitForCalls(rpc::kProcConnectListAllDomains, 1));
    for (int i = 1; i < kScrapes; ++i) {
      scrapes.emplace_back([&, i] { c->Collect([&, i](metrics::Metric m) { handed[i].push_back(m.value()); }, {}); });
    }
    Eventually([&] { return c->Sharing() >= kScrapes; }, 30s);
    EXPECT_EQ(c->Sharing(), static_cast<size_t>(kScrapes)) << "every scrape waits for the one gather";
    go.set_value();
    for (auto& t : scrapes) t.join();

    const std::vector<int32_t> one = {rpc::kProcConnectListAllDomains, rpc::kProcDomainGetXMLDesc,
                                      rpc::kProcDomainInterfaceStats, rpc::kProcDomainInterfaceStats};
    const std::vector<int32_t> listed = {rpc::kProcConnectListAllDomains};
    EXPECT_EQ(gatherCalls(daemon), tc.fail ? listed : one) << "one round of daemon calls";
    for (int i = 0; i < kScrapes; ++i) {
      SCOPED_TRACE(i);
      if (tc.fail) {
        EXPECT_EQ(handed[i], std::vector<double>{0});
      } else {
        ASSERT_EQ(handed[i].size(), 17u) << "sixteen counters and the up gauge";
        EXPECT_EQ(handed[i].back(), 1);
      }
    }
    EXPECT_EQ(capture.With("[ERR]").size(), tc.fail ? 1u : 0u) << "a failed gather is logged once";
    EXPECT_EQ(c->Sharing(), 0u);

    // Once the gather is over, the next scrape asks the daemon again.
    int next = 0;
    c->Collect([&](metrics::Metric) { ++next; }, {});
    EXPECT_EQ(next, tc.fail ? 1 : 17);
    EXPECT_EQ(daemon.CallCount(rpc::kProcConnectListAllDomains), 2);
    logger::Log = log_.get();
  }
}

// The gather runs out of time with the scrape that started it: a scrape
// sharing it whose own deadline is later gathers anew and gets the page;
// the failure is logged once, by the gather that failed.
TEST_F(CollectorTest, SharedGatherPastItsDeadlineIsRetriedByALaterScrape) {
  daemon_.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {}}})});
  std::atomic<int> lists{0};
  daemon_.Handle(rpc::kProcConnectListAllDomains, [&](const fake::Call& call) {
    auto reply = daemon_.ModelReply(call);
    if (lists.fetch_add(1) == 0) reply.After(1s);  // the first listing outlasts the short scrape
    return reply;
  });
  auto c = newCollector(fixedHost("hv01"), {.connection = {.callTimeout = 20s}});
  ASSERT_TRUE(c);
  std::vector<double> shortUps;
  std::thread shortScrape([&] {
    metrics::Scrape scrape;
    scrape.deadline = metrics::Scrape::Clock::now() + 300ms;
    c->Collect([&](metrics::Metric m) { shortUps.push_back(m.value()); }, scrape);
  });
  ASSERT_TRUE(daemon_.WaitForCalls(rpc::kProcConnectListAllDomains, 1));
  int handed = 0;
  double up = -1;
  metrics::Scrape later;
  later.deadline = metrics::Scrape::Clock::now() + 20s;
  c->Collect([&](metrics::Metric m) {
    ++handed;
    up = m.value();
  }, later);
  shortScrape.join();
  EXPECT_EQ(shortUps, std::vector<double>{0});
  EXPECT_EQ(handed, 9);
  EXPECT_EQ(up, 1);
  EXPECT_EQ(daemon_.CallCount(rpc::kProcConnectListAllDomains), 2);
  auto errs = capture_.With("[ERR]");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("no reply to CONNECT_LIST_ALL_DOMAINS by the deadline"), std::string::npos) << errs[0];
}

// The scrape that started a gather may go while others wait for it: the
// gather goes on for them. Once every scrape has gone, it asks the daemon
// nothing more, and nobody logs anything.
TEST_F(CollectorTest, SharedGatherEndsWithTheLastScrapeWaitingForIt) {
  struct Case {
    const char* name;
    bool waiterStays;
  };
  for (const Case& tc : {Case{"a waiter stays", true}, Case{"all gone", false}}) {
    SCOPED_TRACE(tc.name);
    fake::FakeDaemon daemon;
    daemon.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {}}})});
    HeldListing held(daemon);
    LogCapture capture;
    auto log = logger::newLogger(capture);
    logger::Log = log.get();
    auto made = NewQuorleCollector(daemon.SocketPath(), "test:///default", {.hosts = fixedHost("hv01")});
    ASSERT_TRUE(made) << made.error().message();
    auto c = made.value();

    std::stop_source leaderGone, waiterGone;
    std::atomic<int> leaderHanded{0}, waiterHanded{0};
    std::thread leader([&] {
      metrics::Scrape scrape;
      scrape.abandoned = leaderGone.get_token();
      c->Collect([&](metrics::Metric) { leaderHanded.fetch_add(1); }, scrape);
    });
    ASSERT_TRUE(daemon.WaitForCalls(rpc::kProcConnectListAllDomains, 1));
    std::thread waiter([&] {
      metrics::Scrape scrape;
      scrape.abandoned = waiterGone.get_token();
      c->Collect([&](metrics::Metric) { waiterHanded.fetch_add(1); }, scrape);
    });
    Eventually([&] { return c->Sharing() >= 2; }, 30s);
    ASSERT_EQ(c->Sharing(), 2u);
    leaderGone.request_stop();
    if (!tc.waiterStays) waiterGone.request_stop();
    held.Release();
    leader.join();
    waiter.join();
    EXPECT_EQ(leaderHanded.load(), 0) << "a scrape whose client has gone hands over nothing";
    EXPECT_EQ(waiterHanded.load(), tc.waiterStays ? 9 : 0);
    EXPECT_EQ(daemon.CallCount(rpc::kProcDomainGetXMLDesc), tc.waiterStays ? 1 : 0);
    EXPECT_TRUE(capture.With("[ERR]").empty());
    logger::Log = log_.get();
  }
}

// A collection whose scrape was abandoned, before it started or while it
// waited behind a gather in progress, hands over nothing and never asks the
// daemon; the one behind the gather leaves while that gather still runs.
TEST_F(CollectorTest, AbandonedCollectionLeavesWithoutGathering) {
  daemon_.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {}}})});
  auto c = newCollector();
  ASSERT_TRUE(c);
  HeldListing held(daemon_);

  metrics::Scrape before;
  std::stop_source gone;
  gone.request_stop();
  before.abandoned = gone.get_token();
  int handed = 0;
  c->Collect([&](metrics::Metric) { ++handed; }, before);
  EXPECT_EQ(handed, 0);
  EXPECT_EQ(daemon_.CallCount(rpc::kProcConnectListAllDomains), 0);

  std::atomic<int> busyHanded{0};
  std::thread busy([&] { c->Collect([&](metrics::Metric) { busyHanded.fetch_add(1); }, {}); });
  ASSERT_TRUE(daemon_.WaitForCalls(rpc::kProcConnectListAllDomains, 1));
  std::stop_source waiting;
  std::atomic<int> waitingHanded{0};
  auto waiter = std::async(std::launch::async, [&] {
    metrics::Scrape scrape;
    scrape.abandoned = waiting.get_token();
    c->Collect([&](metrics::Metric) { waitingHanded.fetch_add(1); }, scrape);
  });
  // The client goes while its scrape waits, not before the scrape began.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (c->Sharing() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(c->Sharing(), 2u) << "the second collection never waited for the gather in progress";
  waiting.request_stop();
  // The gather in progress is still held: only leaving the wait ends the waiter.
  const bool left = waiter.wait_for(10s) == std::future_status::ready;
  held.Release();
  busy.join();
  EXPECT_TRUE(left) << "the abandoned collection waited for the gather in progress";
  waiter.wait();
  EXPECT_EQ(waitingHanded.load(), 0);
  EXPECT_EQ(busyHanded.load(), 9) << "the gather in progress is not disturbed";
  EXPECT_EQ(daemon_.CallCount(rpc::kProcConnectListAllDomains), 1);
  EXPECT_TRUE(capture_.With("[ERR]").empty());
}

// A scrape whose deadline comes while it waits behind a gather in progress
// fails at its deadline: the gauge at 0 and one line, while the other gather
// still runs.
TEST_F(CollectorTest, DeadlineWhileWaitingForTheGatherInProgress) {
  daemon_.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {}}})});
  auto c = newCollector();
  ASSERT_TRUE(c);
  HeldListing held(daemon_);
  std::thread busy([&] { c->Collect([](metrics::Metric) {}, {}); });
  ASSERT_TRUE(daemon_.WaitForCalls(rpc::kProcConnectListAllDomains, 1));

  std::vector<double> ups;
  auto late = std::async(std::launch::async, [&] {
    metrics::Scrape scrape;
    scrape.deadline = metrics::Scrape::Clock::now() + 100ms;
    c->Collect([&](metrics::Metric m) { ups.push_back(m.value()); }, scrape);
  });
  const bool answered = late.wait_for(10s) == std::future_status::ready;
  held.Release();
  busy.join();
  late.wait();
  EXPECT_TRUE(answered) << "the scrape waited past its deadline";
  EXPECT_EQ(ups, std::vector<double>{0});
  auto errs = capture_.With("[ERR]");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("(get domains interfaces states failed) error=\"waited "), std::string::npos) << errs[0];
  EXPECT_NE(errs[0].find("for the gather in progress, until the scrape's deadline; that gather waits for "
                         "CONNECT_LIST_ALL_DOMAINS since "),
            std::string::npos)
      << errs[0];
  EXPECT_EQ(daemon_.CallCount(rpc::kProcConnectListAllDomains), 1);
}

// A daemon that answers, but too slowly for the scrape: whichever call is
// slow, the gather ends at the scrape's deadline, inside the per-call limit,
// with the gauge at 0 and one line naming the slow call and its domain; the
// next scrape, with time enough, gets every counter.
TEST_F(CollectorTest, SlowDaemonFailsTheGatherAtTheDeadline) {
  struct Case {
    int32_t proc;
    std::string named;  // in the error line
    int statsCalls;     // made before the deadline
  };
  const Case cases[] = {
      {rpc::kProcConnectListAllDomains, "get domains failed,err:no reply to CONNECT_LIST_ALL_DOMAINS by the deadline", 0},
      {rpc::kProcDomainGetXMLDesc, "get domain \\\"vm2\\\" xml failed,err:no reply to DOMAIN_GET_XML_DESC by the deadline", 1},
      {rpc::kProcDomainInterfaceStats,
       "get domain \\\"vm2\\\" nic \\\"vnet1\\\" state failed,err:no reply to DOMAIN_INTERFACE_STATS by the deadline", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rpc::ProcName(c.proc));
    fake::FakeDaemon daemon;
    daemon.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {.rx_bytes = 1}}}),
                       fake::MakeDomain("vm2", {{"vnet1", "52:54:00:00:00:02", {.rx_bytes = 2}}})});
    std::atomic<bool> slow{true};
    daemon.Handle(c.proc, [&](const fake::Call& call) {
      auto reply = daemon.ModelReply(call);
      bool last = call.proc == rpc::kProcConnectListAllDomains || (call.domain && call.domain->name == "vm2");
      if (slow && last) reply.After(600ms);
      return reply;
    });
    LogCapture capture;
    auto log = logger::newLogger(capture);
    logger::Log = log.get();
    // The per-call limit stays far beyond the scrape's time.
    CollectorOptions options{.hosts = fixedHost("hv01"), .connection = {.callTimeout = 20s}};
    auto made = NewQuorleCollector(daemon.SocketPath(), "test:///default", options);
    ASSERT_TRUE(made) << made.error().message();
    auto e = endpoint(made.value());

    double up = 1;
    // Half a second less the margin (at most half): 250 ms for the gather.
    EXPECT_TRUE(scrape(*e, nullptr, &up, "0.5").empty());
    EXPECT_EQ(up, 0);
    auto errs = capture.With("[ERR]");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_NE(errs[0].find("(get domains interfaces states failed) error=\"" + c.named), std::string::npos)
        << errs[0];
    EXPECT_EQ(daemon.CallCount(rpc::kProcDomainInterfaceStats), c.statsCalls);
    slow = false;
    EXPECT_EQ(scrape(*e, nullptr, &up, "10").size(), 16u) << "the late reply is dropped; the next gather is whole";
    EXPECT_EQ(up, 1);
    logger::Log = log_.get();
  }
}

// A scrape whose client leaves during the gather asks nothing more after the
// call in progress, hands over nothing and logs nothing.
TEST_F(CollectorTest, ClientGoneDuringTheGatherStopsAsking) {
  daemon_.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {}}}),
                      fake::MakeDomain("vm2", {{"vnet1", "52:54:00:00:00:02", {}}})});
  std::stop_source gone;
  daemon_.Handle(rpc::kProcDomainGetXMLDesc, [&](const fake::Call& call) {
    gone.request_stop();
    return daemon_.ModelReply(call);
  });
  auto c = newCollector();
  ASSERT_TRUE(c);
  metrics::Scrape scrape;
  scrape.abandoned = gone.get_token();
  int handed = 0;
  c->Collect([&](metrics::Metric) { ++handed; }, scrape);
  EXPECT_EQ(handed, 0);
  EXPECT_EQ(daemon_.CallCount(rpc::kProcDomainGetXMLDesc), 1);
  EXPECT_EQ(daemon_.CallCount(rpc::kProcDomainInterfaceStats), 0);
  EXPECT_TRUE(capture_.With("[ERR]").empty());
}

// A label value longer than the bound leaves its interface out, with one line
// per gather that counts them and names the first by its start; the other
// interfaces and the gauge's 1 are served.
TEST_F(CollectorTest, TooLongLabelLeavesTheInterfaceOut) {
  struct Case {
    const char* label;
    std::string vm, device, mac;
  };
  const std::string longer(18, 'x');
  const Case cases[] = {
      {"VM", longer, "vnet9", "52:54:00:00:00:09"},
      {"DEVICE", "vm9", longer, "52:54:00:00:00:09"},
      {"MAC", "vm9", "vnet9", "52:54:00:00:00:09:" + longer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake::FakeDaemon daemon;
    daemon.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {}}}),
                       fake::MakeDomain(c.vm, {{c.device, c.mac, {}}, {"vnet8", "52:54:00:00:00:08", {}}})});
    LogCapture capture;
    auto log = logger::newLogger(capture);
    logger::Log = log.get();
    auto made = NewQuorleCollector(daemon.SocketPath(), "test:///default",
                                   {.hosts = fixedHost("hv01"), .maxLabelBytes = 17});
    ASSERT_TRUE(made) << made.error().message();
    auto e = endpoint(made.value());
    for (int n = 1; n <= 2; ++n) {
      double up = 0;
      auto samples = scrape(*e, nullptr, &up);
      EXPECT_EQ(up, 1);
      EXPECT_EQ(samples.count(series(kFamilies[0], "vnet0", "52:54:00:00:00:01", "vm1")), 1u);
      const bool vmTooLong = c.vm.size() > 17;
      EXPECT_EQ(samples.size(), vmTooLong ? 8u : 16u) << "only the interface with the long label is left out";
      auto errs = capture.With("[ERR] (label too long, interfaces left out)");
      ASSERT_EQ(errs.size(), static_cast<size_t>(n)) << "one line per gather";
      EXPECT_NE(errs.back().find(vmTooLong ? "count=2" : "count=1"), std::string::npos) << errs.back();
      EXPECT_NE(errs.back().find("max_bytes=17"), std::string::npos) << errs.back();
    }
    logger::Log = log_.get();
  }
}

// Fifty domains whose names are far too long cannot blow up the page: with
// the service's bound they are left out, their names logged only in part.
TEST_F(CollectorTest, HostileNamesKeepThePageSmall) {
  std::vector<fake::FakeDomain> domains = {fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {}}})};
  for (int i = 0; i < 50; ++i) {
    domains.push_back(fake::MakeDomain(std::to_string(i) + std::string(64 * 1024, 'n'),
                                       {{"vnet" + std::to_string(i + 1), "52:54:00:00:01:01", {}}}));
  }
  daemon_.SetDomains(std::move(domains));
  auto e = endpoint(newCollector());
  std::string body;
  double up = 0;
  EXPECT_EQ(scrape(*e, &body, &up).size(), 8u);
  EXPECT_EQ(up, 1);
  EXPECT_LT(body.size(), 8u * 1024) << "the page holds vm1 alone";
  auto errs = capture_.With("[ERR] (label too long, interfaces left out)");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("count=50"), std::string::npos) << errs[0].substr(0, 300);
  EXPECT_LT(errs[0].size(), 1024u) << "the names are logged in part";
}

// Close ends the daemon session with CONNECT_CLOSE; a scrape after it is a
// failed gather.
TEST_F(CollectorTest, CloseEndsTheSession) {
  auto c = newCollector();
  ASSERT_TRUE(c);
  auto e = endpoint(c);
  c->Close();
  EXPECT_EQ(daemon_.CallCount(rpc::kProcConnectClose), 1);
  EXPECT_EQ(scrapeUp(*e), 0);
}

TEST_F(CollectorTest, HostLabelKeepsTheNameReadAtConstruction) {
  daemon_.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {}}})});
  auto name = std::make_shared<std::string>("before");
  HostSource changing{[name] { return *name; }, []() -> errors::Result<std::string> { return std::string(); }};
  auto e = endpoint(newCollector(changing));
  *name = "after";
  auto samples = scrape(*e);
  EXPECT_EQ(samples.count(series(kFamilies[0], "vnet0", "52:54:00:00:00:01", "vm1", "before")), 1u);
}

// Registration refuses a host name that is not UTF-8; should such a collector
// be asked anyway, it hands over nothing, says why, and does not crash.
TEST_F(CollectorTest, MetricsThatCannotBeMadeAreLeftOut) {
  daemon_.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {}}})});
  auto c = newCollector(fixedHost("bad\xff"));
  ASSERT_TRUE(c);
  metrics::Registry registry;
  EXPECT_TRUE(registry.Register(c)) << "an invalid host name must make registration fail";
  int handed = 0;
  c->Collect([&](metrics::Metric) { ++handed; }, {});
  EXPECT_EQ(handed, 0);
  auto errs = capture_.With("[ERR] (make interface metrics failed)");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("device=vnet0"), std::string::npos) << errs[0];
  EXPECT_NE(errs[0].find("vm=vm1"), std::string::npos) << errs[0];
}

TEST(HostNameTest, NodeNameOrHostnameFile) {
  struct Case {
    const char* name;
    std::string node;
    errors::Result<std::string> file;
    errors::Result<std::string> want;
  };
  const std::string n63(63, 'n'), n64(64, 'n');
  const std::vector<Case> cases = {
      {"node name", "hv01", errors::Error::New("unused"), std::string("hv01")},
      {"63 bytes is usable", n63, errors::Error::New("unused"), n63},
      {"64 bytes falls back", n64, std::string("short\n"), std::string("short")},
      {"empty falls back", "", std::string("fromfile\n"), std::string("fromfile")},
      {"no final newline", "", std::string("fromfile"), std::string("fromfile")},
      {"only the final newline goes", "", std::string("a\n\n"), std::string("a\n")},
      {"neither", "", errors::Error::New("open /proc/sys/kernel/hostname: Permission denied"),
       errors::Error::New("get host name failed,err:open /proc/sys/kernel/hostname: Permission denied")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fileReads = 0;
    HostSource source{[&] { return c.node; },
                      [&] {
                        ++fileReads;
                        return c.file;
                      }};
    auto got = hostName(source);
    ASSERT_EQ(got.ok(), c.want.ok()) << got.error().message();
    if (got) {
      EXPECT_EQ(got.value(), c.want.value());
    } else {
      EXPECT_EQ(got.error().message(), c.want.error().message());
    }
    EXPECT_EQ(fileReads, c.node == "hv01" || c.node == n63 ? 0 : 1);
  }
}

// The system source against the kernel's name read here by gethostname(2):
// each of its two answers, and the name chosen from them.
TEST(HostNameTest, SystemSourceMatchesTheKernel) {
  char kernel[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(kernel, sizeof kernel), 0) << std::strerror(errno);
  ASSERT_NE(kernel[0], '\0');
  const HostSource source = systemHostSource();
  EXPECT_EQ(source.nodeName(), kernel);
  auto file = source.readHostnameFile();
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file.value(), std::string(kernel) + "\n");
  auto got = hostName(source);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got.value(), kernel);
}

}  // namespace
}  // namespace quorle::collector
