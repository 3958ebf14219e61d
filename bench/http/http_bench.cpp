// The running exporter against hostile clients, with 2,000 running domains
// of two interfaces each (a page of some 6 MB) from a private libvirt
// daemon. The allow-list is 127.0.0.1 and 127.0.0.3; the scraper measured
// is 127.0.0.3.
//   - BM_ScrapeWhileRefusedFlood: 1,000 connections from 127.0.0.2 (refused)
//     at once, a third each sending a chunk-size line that never ends, a
//     large body that never ends, or a header of tiny fields that never
//     ends; the exporter's resident memory with them open and after they
//     close, and the scraper's latency while they are open.
//   - BM_ScrapeWhileReadersStall: 100 clients from 127.0.0.1 ask for the
//     page and never read it; memory and the scraper's latency.
// A scrape that takes longer than 10 s counts as failed (scrape_failures).
// QUORLE_BENCH_EXPORTER, if set, is the exporter binary to run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/client.h"
#include "test/e2e/e2e.h"
#include "test/support/test_daemon.h"
#include "test/support/topology.h"

namespace {

using namespace quorle;
using Clock = std::chrono::steady_clock;

constexpr int kDomains = 2000;
constexpr int kInterfaces = 2;
constexpr int kFlood = 1000;
constexpr int kStalled = 100;
constexpr int kScrapes = 3;
constexpr int kScrapeTimeoutSeconds = 10;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "http_bench: " << what << std::endl;
  std::exit(1);
}

struct Daemon {
  std::unique_ptr<testsupport::TestDaemon> daemon;
  std::string driver;
};

Daemon& daemon() {
  static Daemon d = [] {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;  // a socket per connection, and the exporter inherits it
    setrlimit(RLIMIT_NOFILE, &lim);
    Daemon d;
    auto t = testsupport::TestDaemon::StartServing(testsupport::TopologyXML({kDomains, kInterfaces, 0}));
    if (!t) die(t.error().message());
    d.daemon = std::move(t.value().daemon);
    d.driver = t.value().topology.driver;
    return d;
  }();
  return d;
}

// One exporter for one benchmark, killed at the end.
std::unique_ptr<e2e::Exporter> startExporter() {
  const char* other = std::getenv("QUORLE_BENCH_EXPORTER");
  auto e = e2e::Exporter::Start(
      daemon().daemon->SocketPath(), daemon().driver,
      e2e::ExporterLaunch{.extraArgs = {"-allow.host=127.0.0.1,127.0.0.3"}, .program = other ? other : ""});
  if (!e) die(e.error().message());
  return std::move(e).value();
}

long rss(e2e::Exporter& e) { return e2e::ProcStatus(e.Proc().Pid(), "VmRSS"); }

// A raw socket from `local` to 127.0.0.1:port for the hostile clients, or
// -1: they need what the test client does not give (a small receive window
// set before connecting, a send time limit so that a server that stops
// reading does not stop the flood). rcvbuf > 0 shrinks its receive window.
int dial(const char* local, int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval limit{kScrapeTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  timeval sendLimit{2, 0};  // a server that stops reading does not stop the flood
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, local, &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// One scrape from 127.0.0.3 by the test client: milliseconds, or a
// negative number when it failed or a read waited longer than
// kScrapeTimeoutSeconds.
double scrape(int port) {
  auto conn = http::testing::Conn::Dial("127.0.0.1", static_cast<uint16_t>(port), "127.0.0.3");
  if (!conn) return -1;
  conn.value()->SetReadTimeout(std::chrono::seconds(kScrapeTimeoutSeconds));
  auto t0 = Clock::now();
  if (conn.value()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return -1;
  // Read to the end as it comes, unparsed: the client's cost stays that of
  // receiving the page.
  auto got = conn.value()->ReadAll();
  if (!got || !got.value().starts_with("HTTP/1.1 200 ")) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void measureScrapes(benchmark::State& state, int port) {
  std::vector<double> took;
  int failed = 0;
  for (int i = 0; i < kScrapes; ++i) {
    double ms = scrape(port);
    if (ms < 0) {
      ++failed;
    } else {
      took.push_back(ms);
    }
  }
  std::sort(took.begin(), took.end());
  state.counters["scrape_ms_median"] = took.empty() ? -1 : took[took.size() / 2];
  state.counters["scrape_ms_max"] = took.empty() ? -1 : took.back();
  state.counters["scrape_failures"] = failed;
}

void BM_ScrapeWhileRefusedFlood(benchmark::State& state) {
  daemon();
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string kinds[3] = {
      post + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(256 << 10, 'a'),
      post + "Content-Length: 10485760\r\n\r\n" + std::string(256 << 10, 'b'),
      [] {
        std::string h = "GET / HTTP/1.1\r\nHost: x\r\n";
        while (h.size() < (128 << 10)) h += "a:b\r\n";
        return h;
      }(),
  };
  for (auto _ : state) {
    auto r = startExporter();
    if (scrape(r->Port()) < 0) die("the first scrape failed");
    const long rssStart = rss(*r);
    std::vector<int> fds;
    for (int i = 0; i < kFlood; ++i) {
      int fd = dial("127.0.0.2", r->Port());
      if (fd < 0) die("dial failed");
      sendAll(fd, kinds[i % 3]);
      fds.push_back(fd);
    }
    const long rssLoaded = e2e::SettledRss(r->Proc().Pid());
    measureScrapes(state, r->Port());
    const long rssPeak = e2e::ProcStatus(r->Proc().Pid(), "VmHWM");
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the exporter sees the ends
    state.counters["rss_kb_start"] = static_cast<double>(rssStart);
    state.counters["rss_kb_loaded"] = static_cast<double>(rssLoaded);
    state.counters["rss_kb_peak"] = static_cast<double>(rssPeak);
    state.counters["rss_kb_after"] = static_cast<double>(rss(*r));
  }
}
BENCHMARK(BM_ScrapeWhileRefusedFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScrapeWhileReadersStall(benchmark::State& state) {
  daemon();
  for (auto _ : state) {
    auto r = startExporter();
    if (scrape(r->Port()) < 0) die("the first scrape failed");
    const long rssStart = rss(*r);
    std::vector<int> fds;
    for (int i = 0; i < kStalled; ++i) {
      int fd = dial("127.0.0.1", r->Port(), 64 << 10);
      if (fd < 0) die("dial failed");
      sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
      fds.push_back(fd);
    }
    const long rssLoaded = e2e::SettledRss(r->Proc().Pid());
    measureScrapes(state, r->Port());
    const long rssPeak = e2e::ProcStatus(r->Proc().Pid(), "VmHWM");
    for (int fd : fds) ::close(fd);
    state.counters["rss_kb_start"] = static_cast<double>(rssStart);
    state.counters["rss_kb_loaded"] = static_cast<double>(rssLoaded);
    state.counters["rss_kb_peak"] = static_cast<double>(rssPeak);
  }
}
BENCHMARK(BM_ScrapeWhileReadersStall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
