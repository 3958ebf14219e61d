// Scrapes against a slow or silent daemon: each scrape is answered within
// its own timeout, and scrapes whose clients gave up cost the daemon
// nothing. The first runs the built exporter; the others run the service
// in-process, wired as the binary wires it, so that the daemon call limit
// can be short without a command-line flag.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/logger/testing/capture.h"
#include "platform/http/http.h"
#include "platform/http/testing/client.h"
#include "platform/libvirtrpc/testing/fake_daemon.h"
#include "platform/metrics/handler.h"
#include "service.h"
#include "test/e2e/e2e.h"
#include "test/e2e/file_limit.h"

namespace quorle::e2e {
namespace {

namespace fake = libvirtrpc::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The lines of `text` that contain `part`.
std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A daemon that answers every call, but each only after a few seconds (well
// inside the 30 s call limit), scraped as Prometheus does with a short
// timeout: each scrape is answered before its timeout, with
// quorle_libvirt_up 0; the first leaves an error line naming the slow call,
// the second is counted in the minute's summary. The second scrape is not
// held up by the first one's call.
TEST(ScrapeDeadlineTest, SlowDaemonIsReportedWithinTheScrapeTimeout) {
  fake::FakeDaemon daemon;
  daemon.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {.rx_bytes = 7}}})});
  auto exp = Exporter::Start(daemon.SocketPath(), "test:///default");
  ASSERT_TRUE(exp) << exp.error().message();
  // From now on the listing, the gather's first call, is answered only after 3 s.
  daemon.Handle(libvirtrpc::kProcConnectListAllDomains,
                [&](const fake::Call& call) { return daemon.ModelReply(call).After(3s); });

  // Prometheus sends its timeout with every scrape and gives up after it.
  constexpr auto kScrapeTimeout = 1s;
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE("scrape " + std::to_string(n));
    auto scrape = std::async(std::launch::async, [&] {
      return exp.value()->Get("/metrics", {{std::string(metrics::kScrapeTimeoutHeader), "1"}});
    });
    ASSERT_EQ(scrape.wait_for(kScrapeTimeout), std::future_status::ready) << "not answered within the scrape timeout";
    auto resp = scrape.get();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    auto page = ParseText(resp->body);
    ASSERT_TRUE(page) << page.error().message();
    auto up = page->Of("quorle_libvirt_up");
    ASSERT_EQ(up.size(), 1u) << resp->body;
    EXPECT_EQ(up[0]->value, 0);
    EXPECT_TRUE(page->Of("quorle_bridge_traffic_receive_bytes_total").empty()) << resp->body;

    // The first failure of the minute is written, the second only counted.
    auto errs = linesWith(exp.value()->Dir().Log(), "[ERR]");
    ASSERT_EQ(errs.size(), 1u) << exp.value()->Dir().Log();
    EXPECT_NE(errs.back().find("(get domains interfaces states failed)"), std::string::npos) << errs.back();
    EXPECT_NE(errs.back().find("CONNECT_LIST_ALL_DOMAINS"), std::string::npos) << errs.back();
  }
  exp.value()->Proc().Stop();
  EXPECT_NE(exp.value()->Dir().Log().find("(failed gathers not logged one by one) failures=1 interval=60s\n"),
            std::string::npos)
      << exp.value()->Dir().Log();
}

// The status of `target` on a fresh connection ("GET"), and how long it took.
std::pair<int, double> timedGet(int port, const std::string& target) {
  const auto start = Clock::now();
  auto resp = Get(port, target);
  return {resp ? resp->status : 0, Seconds(Clock::now() - start)};
}

// The service as the binary starts it (main's wiring), in this process:
// over the fake daemon with a short call limit, and with the per-address
// ceilings raised (all scrapers here come from one address). Logs to a
// capture.
class InProcessExporter {
 public:
  InProcessExporter(fake::FakeDaemon& daemon, std::chrono::milliseconds callLimit, size_t scrapers) {
    saved_ = logger::Log;
    log_ = logger::newLogger(capture_);
    logger::Log = log_.get();
    service::Tuning tuning;
    tuning.collecting.connection.callTimeout = callLimit;
    tuning.templatePath = std::string(QUORLE_SOURCE_DIR) + "/static/index.html";
    tuning.adjustServer = [scrapers](http::ServerOptions& serving) {
      serving.MaxBlockingPerAddress = scrapers + 1;
      // Every scraper, and the test's own requests beside them, come from
      // 127.0.0.1: room for all of them under the per-address ceiling.
      serving.MaxConnectionsPerAddress = scrapers + 16;
      serving.MaxConnections = std::max(serving.MaxConnections, serving.MaxConnectionsPerAddress);
    };
    svc_ = std::make_unique<service::Service>(service::Options{.listenAddress = "127.0.0.1:0",
                                                               .metricsPath = "/metrics",
                                                               .libvirtURI = daemon.SocketPath(),
                                                               .driver = "test:///default",
                                                               .allowHost = "127.0.0.1",
                                                               .webConfigFile = ""},
                                              std::move(tuning));
    if ((err_ = svc_->Start())) return;
    if ((err_ = svc_->Server().Listen())) return;
    serving_ = std::thread([this] { svc_->Server().Serve(); });
  }
  ~InProcessExporter() {
    if (serving_.joinable()) {
      svc_->Server().Shutdown();
      serving_.join();
    }
    svc_.reset();
    logger::Log = saved_;
  }

  const errors::Error& Err() const { return err_; }
  int Port() { return svc_->Server().Port(); }
  collector::QuorleCollector& Collector() { return svc_->Collector(); }
  logger::testing::LineCapture& Log() { return capture_; }

 private:
  logger::testing::LineCapture capture_;
  std::unique_ptr<logger::Logger> log_;
  logger::Logger* saved_ = nullptr;
  errors::Error err_;
  std::unique_ptr<service::Service> svc_;
  std::thread serving_;
};

// 520 scrapes whose clients give up after half a second pile up behind a
// daemon that does not answer. Requests that do not gather are still
// answered at once; the abandoned scrapes leave without asking the daemon,
// so the threads are back near idle while the one stuck call still waits
// for its limit (5 s here, 30 s in the service: it only has to outlast the
// scrapers' patience); and when the daemon answers again, so does the next
// scrape.
TEST(ScrapeDeadlineTest, AbandonedScrapesBehindASilentDaemon) {
  constexpr int kAbandoned = 520;
  // Both ends of every scraper's connection are in this process, beside
  // the daemon's, the exporter's and the test's own descriptors.
  constexpr rlim_t kDescriptors = 2 * kAbandoned + 400;
  RaisedFileLimit enough(kDescriptors);
  if (!enough.Failure().empty()) GTEST_SKIP() << enough.Failure();
  fake::FakeDaemon daemon;  // outlives the exporter
  daemon.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {.rx_bytes = 7}}})});
  std::atomic<bool> silent{false};
  // Silent: calls are taken and never answered, as by a stuck daemon.
  daemon.Handle(libvirtrpc::kProcConnectListAllDomains,
                [&](const fake::Call& call) { return silent ? fake::Reply::Hang() : daemon.ModelReply(call); });
  // Long beside anything the exporter does here on a loaded machine: what
  // waited behind the stuck call would take this long, so the bounds below
  // are fractions of it, not speed goals.
  constexpr auto kCallLimit = 20s;
  InProcessExporter exp(daemon, kCallLimit, kAbandoned);
  ASSERT_FALSE(exp.Err()) << exp.Err().message();
  const int port = exp.Port();
  // Warm-up: one worker in each lane.
  ASSERT_EQ(timedGet(port, "/metrics").first, 200);
  ASSERT_EQ(timedGet(port, "/").first, 200);
  const pid_t pid = ::getpid();
  const long idleThreads = ProcStatus(pid, "Threads");

  silent = true;
  const auto burst = Clock::now();
  long peakThreads = idleThreads;
  double slowestIndex = 0;
  {
    std::vector<std::unique_ptr<http::testing::Conn>> scrapers;
    for (int i = 0; i < kAbandoned; ++i) {
      auto s = http::testing::Conn::Dial("127.0.0.1", static_cast<uint16_t>(port));
      ASSERT_TRUE(s) << s.error().message();
      ASSERT_FALSE(s.value()->Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      scrapers.push_back(std::move(s).value());
    }
    ASSERT_TRUE(daemon.WaitForCalls(libvirtrpc::kProcConnectListAllDomains, 2)) << "the stuck call";
    // While they wait: the index page and a redirect.
    for (const char* target : {"/", "//metrics", "/"}) {
      auto [status, took] = timedGet(port, target);
      EXPECT_EQ(status, std::string(target) == "/" ? 200 : 301) << target;
      EXPECT_LT(took, Seconds(kCallLimit) / 2) << target << " waited behind the scrapes";
      slowestIndex = std::max(slowestIndex, took);
    }
    peakThreads = std::max(peakThreads, ProcStatus(pid, "Threads"));
    // The scrapers' patience: half a second, well within the call limit.
    std::this_thread::sleep_until(burst + 500ms);
    peakThreads = std::max(peakThreads, ProcStatus(pid, "Threads"));
  }  // every scraper gives up: its connection closes

  auto [status, indexAfter] = timedGet(port, "/");
  EXPECT_EQ(status, 200);
  EXPECT_LT(indexAfter, Seconds(kCallLimit) / 2);

  // Near idle: the two lanes may keep up to 4 and 2 idle workers after a
  // burst, where the warm-up left one each, and a worker that has just
  // answered may not have left yet on a busy machine. Scrapes still waiting
  // would hold the whole blocking lane (64 workers), far above this.
  constexpr long kSlack = 12;
  const long nearIdle = idleThreads + kSlack;
  long threads = 0;
  // Awaited no longer than the stuck call runs: the scrapes behind it must
  // not wait for it.
  Eventually(
      [&] {
        threads = ProcStatus(pid, "Threads");
        peakThreads = std::max(peakThreads, threads);
        return threads <= nearIdle;
      },
      kCallLimit - 500ms - (Clock::now() - burst), 50ms);
  const double backToIdle = Seconds(Clock::now() - burst);
  EXPECT_LE(threads, nearIdle) << "the abandoned scrapes waited for the stuck call";
  // The abandoned scrapes did not ask the daemon: one list call (the stuck
  // one) since the first scrape.
  EXPECT_EQ(daemon.CallCount(libvirtrpc::kProcConnectListAllDomains), 2);
  EXPECT_TRUE(exp.Log().With("[ERR]").empty()) << "nobody was waiting for those gathers";

  silent = false;
  auto conn = http::testing::Conn::Dial("127.0.0.1", static_cast<uint16_t>(port));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_FALSE(conn.value()->Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto after = conn.value()->ReadResponse();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Status, 200);
  EXPECT_NE(after->Body.find("quorle_bridge_traffic_receive_bytes_total{DEVICE=\"vnet0\""), std::string::npos)
      << after->Body;
  // The stuck scrape is counted once its handler returns, which may be just
  // after the scrape above: await it.
  const std::string all503 = "promhttp_metric_handler_requests_total{code=\"503\"} " + std::to_string(kAbandoned) + "\n";
  std::string counted;
  for (const auto until = Clock::now() + 10s; counted.find(all503) == std::string::npos && Clock::now() < until;) {
    ASSERT_FALSE(conn.value()->Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto resp = conn.value()->ReadResponse();
    ASSERT_TRUE(resp) << resp.error().message();
    counted = resp->Body;
  }
  EXPECT_NE(counted.find(all503), std::string::npos) << "every abandoned scrape counts as 503\n" << counted;

  std::cout << "abandoned scrapes: " << kAbandoned << "; index answered within " << slowestIndex
            << " s while they waited, " << indexAfter << " s after; threads: " << idleThreads << " idle, "
            << peakThreads << " at peak, " << threads << " after " << backToIdle << " s\n";
  RecordProperty("threads_idle", static_cast<int>(idleThreads));
  RecordProperty("threads_peak", static_cast<int>(peakThreads));
  RecordProperty("threads_after", static_cast<int>(threads));
}

// Scrapes that come over the wire while a gather waits on the daemon share
// it: one round of daemon calls for all of them, each answered with the
// whole page; the next scrape asks the daemon again.
TEST(ScrapeDeadlineTest, ConcurrentScrapesShareOneRoundOfDaemonCalls) {
  constexpr int kScrapers = 8;
  fake::FakeDaemon daemon;
  daemon.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {.rx_bytes = 7}}})});
  std::promise<void> go;
  std::shared_future<void> release = go.get_future().share();
  std::atomic<bool> hold{false};
  daemon.Handle(libvirtrpc::kProcConnectListAllDomains, [&](const fake::Call& call) {
    if (hold) release.wait();
    return daemon.ModelReply(call);
  });
  InProcessExporter exp(daemon, 5s, kScrapers);
  ASSERT_FALSE(exp.Err()) << exp.Err().message();
  ASSERT_EQ(timedGet(exp.Port(), "/metrics").first, 200);
  const auto rounds = [&] { return daemon.CallCount(libvirtrpc::kProcConnectListAllDomains); };
  const int warmUp = rounds();

  hold = true;
  std::vector<std::unique_ptr<http::testing::Conn>> scrapers;
  for (int i = 0; i < kScrapers; ++i) {
    auto c = http::testing::Conn::Dial("127.0.0.1", static_cast<uint16_t>(exp.Port()));
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_FALSE(c.value()->Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    scrapers.push_back(std::move(c).value());
  }
  Eventually([&] { return exp.Collector().Sharing() >= static_cast<size_t>(kScrapers); }, 20s);
  ASSERT_EQ(exp.Collector().Sharing(), static_cast<size_t>(kScrapers)) << "every scrape waits for the one gather";
  hold = false;
  go.set_value();
  for (auto& c : scrapers) {
    auto resp = c->ReadResponse();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_NE(resp->Body.find("quorle_bridge_traffic_receive_bytes_total{DEVICE=\"vnet0\""), std::string::npos);
    EXPECT_NE(resp->Body.find("quorle_libvirt_up{HOST="), std::string::npos);
  }
  EXPECT_EQ(rounds() - warmUp, 1) << kScrapers << " scrapes at once, one round of daemon calls";
  ASSERT_FALSE(scrapers[0]->Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto next = scrapers[0]->ReadResponse();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Status, 200);
  EXPECT_EQ(rounds() - warmUp, 2) << "a scrape after the gather ended asks the daemon again";
  EXPECT_TRUE(exp.Log().With("[ERR]").empty());
}

}  // namespace
}  // namespace quorle::e2e
