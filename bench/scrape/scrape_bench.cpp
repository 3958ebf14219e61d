// The exporter as a whole, scraped over HTTP while it serves 500 running
// domains with two interfaces each from a private libvirt daemon:
//   - scrape latency against the client's gather alone, measured alternately
//     in the same run (HTTP and exposition should add at most 5%);
//   - the exporter's CPU time per series, text and gzip;
//   - its resident memory after 100 scrapes (goal: under 10 MB).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <numeric>
#include <sstream>
#include <vector>

#include "pkg/libvirt/libvirt.h"
#include "test/e2e/e2e.h"
#include "test/support/test_daemon.h"
#include "test/support/topology.h"

namespace {

using namespace quorle;
using Clock = std::chrono::steady_clock;

constexpr int kDomains = 500;
constexpr int kInterfaces = 2;

struct Setup {
  std::unique_ptr<testsupport::TestDaemon> daemon;
  std::string driver;
  std::unique_ptr<e2e::Exporter> exporter;
  std::unique_ptr<libvirt::Client> client;  // our own connection, for the gather alone
  size_t series = 0;                        // samples in one scrape
};

[[noreturn]] void die(const std::string& what) {
  std::cerr << "scrape_bench: " << what << std::endl;
  std::exit(1);
}

Setup& setup() {
  static Setup s = [] {
    Setup s;
    auto d = testsupport::TestDaemon::StartServing(testsupport::TopologyXML({kDomains, kInterfaces, 0}));
    if (!d) die(d.error().message());
    s.daemon = std::move(d.value().daemon);
    s.driver = d.value().topology.driver;
    auto e = e2e::Exporter::Start(s.daemon->SocketPath(), s.driver);
    if (!e) die(e.error().message());
    s.exporter = std::move(e).value();
    auto c = libvirt::NewClient(s.daemon->SocketPath(), s.driver);
    if (!c) die(c.error().message());
    s.client = std::move(c).value();
    auto first = s.exporter->Get("/metrics");
    if (!first || first->status != 200) die("first scrape failed");
    auto page = e2e::ParseText(first->body);
    if (!page) die(page.error().message());
    s.series = page->samples.size();
    if (page->Of("quorle_bridge_traffic_receive_bytes_total").size() != kDomains * kInterfaces) {
      die("the first scrape lacks interfaces");
    }
    return s;
  }();
  return s;
}

void scrapeOnce(benchmark::State& state, const std::map<std::string, std::string>& headers = {}) {
  auto resp = setup().exporter->Get("/metrics", headers);
  if (!resp || resp->status != 200) state.SkipWithError("scrape failed");
}

// Exporter user+system CPU time so far, in seconds.
double exporterCpuSeconds() {
  std::string stat = e2e::ReadFile("/proc/" + std::to_string(setup().exporter->Proc().Pid()) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time of this whole process (the gather's caller and its reader thread).
double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Alternates one HTTP scrape and one gather over the client's own
// connection, so both see the same daemon and machine state; which of the
// two goes first alternates too, so a drift of the machine favours neither.
// overhead_pct is the median over the pairs of how much longer the scrape
// took, so a stray slow round (another tenant of the machine, a page cache
// flush) does not decide the figure; the overhead of the means is reported
// beside it.
void BM_ScrapeVersusGather(benchmark::State& state) {
  auto& s = setup();
  std::vector<double> scrapes, gathers;
  double exporterCpu = 0, gatherCpu = 0;
  auto scrape = [&] {
    double e0 = exporterCpuSeconds();
    auto t0 = Clock::now();
    scrapeOnce(state);
    scrapes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    exporterCpu += exporterCpuSeconds() - e0;
  };
  auto gather = [&] {
    double g0 = selfCpuSeconds();
    auto t0 = Clock::now();
    auto states = s.client->GetDomainsInterfacesStates();
    gathers.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    gatherCpu += selfCpuSeconds() - g0;
    if (!states || states->size() != kDomains) state.SkipWithError("gather failed");
  };
  for (auto _ : state) {
    if (scrapes.size() % 2 == 0) {
      scrape();
      gather();
    } else {
      gather();
      scrape();
    }
  }
  double n = static_cast<double>(state.iterations());
  auto mean = [n](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / n; };
  // Each scrape against the gather next to it: the pairs share the state of
  // the machine at that moment.
  std::vector<double> pairs;
  for (size_t i = 0; i < scrapes.size() && i < gathers.size(); i++) {
    pairs.push_back(100.0 * (scrapes[i] - gathers[i]) / gathers[i]);
  }
  state.counters["scrape_ms"] = median(scrapes);
  state.counters["gather_ms"] = median(gathers);
  state.counters["overhead_pct"] = median(pairs);
  state.counters["overhead_mean_pct"] = 100.0 * (mean(scrapes) - mean(gathers)) / mean(gathers);
  // The same comparison in CPU time: the exporter's per scrape, the bare client's per gather.
  state.counters["scrape_cpu_ms"] = 1e3 * exporterCpu / n;
  state.counters["gather_cpu_ms"] = 1e3 * gatherCpu / n;
}
BENCHMARK(BM_ScrapeVersusGather)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each side alone, for reference next to the alternating comparison.
void BM_GatherOnly(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto states = s.client->GetDomainsInterfacesStates();
    if (!states) state.SkipWithError("gather failed");
  }
}
void BM_ScrapeOnly(benchmark::State& state) {
  setup();
  for (auto _ : state) scrapeOnce(state);
}
BENCHMARK(BM_GatherOnly)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScrapeOnly)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void cpuPerSeries(benchmark::State& state, const std::map<std::string, std::string>& headers) {
  auto& s = setup();
  double before = exporterCpuSeconds();
  for (auto _ : state) scrapeOnce(state, headers);
  double cpu = exporterCpuSeconds() - before;
  double n = static_cast<double>(state.iterations());
  state.counters["series"] = static_cast<double>(s.series);
  state.counters["cpu_ms_per_scrape"] = 1e3 * cpu / n;
  state.counters["cpu_us_per_series"] = 1e6 * cpu / (n * static_cast<double>(s.series));
}
void BM_ScrapeCpuText(benchmark::State& state) { cpuPerSeries(state, {}); }
void BM_ScrapeCpuGzip(benchmark::State& state) { cpuPerSeries(state, {{"Accept-Encoding", "gzip"}}); }
BENCHMARK(BM_ScrapeCpuText)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScrapeCpuGzip)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory once the exporter has served 100 scrapes (the earlier
// benchmarks' scrapes count too).
void BM_RssAfter100Scrapes(benchmark::State& state) {
  auto& s = setup();
  pid_t pid = s.exporter->Proc().Pid();
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) scrapeOnce(state);
  }
  state.counters["rss_kb"] = static_cast<double>(e2e::ProcStatus(pid, "VmRSS"));
  state.counters["rss_peak_kb"] = static_cast<double>(e2e::ProcStatus(pid, "VmHWM"));
  // Anonymous memory is the exporter's own; file-backed pages are mostly the shared libraries.
  state.counters["rss_anon_kb"] = static_cast<double>(e2e::ProcStatus(pid, "RssAnon"));
  state.counters["rss_file_kb"] = static_cast<double>(e2e::ProcStatus(pid, "RssFile"));
  state.counters["threads"] = static_cast<double>(e2e::ProcStatus(pid, "Threads"));
}
BENCHMARK(BM_RssAfter100Scrapes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
