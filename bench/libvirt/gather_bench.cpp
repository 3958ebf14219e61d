// The gather benchmark: one full GetDomainsInterfacesStates (list the running
// domains, fetch every description, fetch every interface's counters)
// against a private libvirt daemon with the test driver, measured beside the
// same request sequence made through the libvirt C library in the same run.
// Repetitions are interleaved at random, so drift of the machine hits all
// alike. Four gathers:
//   quorle              ours as the exporter runs it: calls sent ahead
//                       (kCallsInFlight), unchanged descriptions not parsed
//   quorle_one_at_a_time ours with one call at a time, every description parsed
//   libvirt_c           the C library, one call at a time, every description
//                       parsed with our reader: the floor
//   libvirt_c_in_flight the C library with --peer_calls threads sharing its
//                       one connection, so that many calls are in flight: the peer
// Each reports the daemon's CPU time per gather (daemon_cpu_ms, from
// /proc; 10 ms ticks, so read the mean) and ours the calls in flight.
// The last lines give the ratios of the minima and of the medians.
//
//   gather_bench [--domains=500] [--interfaces=2] [--peer_calls=4] [google benchmark flags]
//
// Goals: quorle at most 0.6 times the floor; quorle_one_at_a_time at most
// 1.10 times it.
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/libvirt/libvirt.h"
#include "test/support/test_daemon.h"
#include "test/support/topology.h"

namespace {

using quorle::libvirt::DomainsNicStates;
using quorle::libvirt::NicState;
namespace errors = quorle::errors;

constexpr int kRepetitions = 15;

std::string lastVirError() {
  const char* msg = virGetLastErrorMessage();
  return msg != nullptr ? msg : "unknown libvirt error";
}

// The same gather through the C library: list the active domains, fetch each
// description, parse it with our reader, ask for each interface's counters.
class CLibraryGatherer {
 public:
  explicit CLibraryGatherer(virConnectPtr conn) : conn_(conn) {}
  ~CLibraryGatherer() { virConnectClose(conn_); }
  CLibraryGatherer(const CLibraryGatherer&) = delete;
  CLibraryGatherer& operator=(const CLibraryGatherer&) = delete;

  // With `threads` > 1, that many threads share the domains (and the one
  // connection), so up to that many calls are in flight.
  errors::Result<DomainsNicStates> Gather(int threads = 1) {
    virDomainPtr* doms = nullptr;
    int n = virConnectListAllDomains(conn_, &doms, VIR_CONNECT_LIST_DOMAINS_ACTIVE);
    if (n < 0) return errors::Error::New("list: " + lastVirError());
    DomainsNicStates result;
    result.reserve(static_cast<size_t>(n));
    errors::Error err;
    if (threads <= 1) {
      for (int i = 0; i < n && !err; ++i) err = gatherDomain(doms[i], result);
    } else {
      std::atomic<int> next{0};
      std::mutex mu;
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
          DomainsNicStates mine;
          for (int i = next++; i < n; i = next++) {
            if (auto e = gatherDomain(doms[i], mine)) {
              std::lock_guard lock(mu);
              if (!err) err = e;
              next = n;
            }
          }
          std::lock_guard lock(mu);
          result.merge(mine);
        });
      }
      for (auto& w : workers) w.join();
    }
    for (int i = 0; i < n; ++i) virDomainFree(doms[i]);
    free(doms);
    if (err) return err;
    return result;
  }

 private:
  errors::Error gatherDomain(virDomainPtr dom, DomainsNicStates& result) {
    char* xml = virDomainGetXMLDesc(dom, 0);
    if (xml == nullptr) return errors::Error::New("xml: " + lastVirError());
    auto parsed = quorle::libvirt::parseDomain(xml);
    free(xml);
    if (!parsed) return parsed.error();
    std::vector<NicState> states;
    for (const auto& nic : parsed->Devices.Nic) {
      if (nic.Target.Dev.empty()) continue;
      virDomainInterfaceStatsStruct s;
      if (virDomainInterfaceStats(dom, nic.Target.Dev.c_str(), &s, sizeof s) < 0) {
        return errors::Error::New("stats: " + lastVirError());
      }
      states.push_back(NicState{nic.Target.Dev, nic.Mac.Address, s.rx_bytes, s.rx_packets, s.rx_errs, s.rx_drop,
                                s.tx_bytes, s.tx_packets, s.tx_errs, s.tx_drop});
    }
    if (!states.empty()) result[parsed->Name] = std::move(states);
    return {};
  }

  virConnectPtr conn_;
};

// Same domains, devices and MACs (the counters move with time).
bool sameShape(const DomainsNicStates& a, const DomainsNicStates& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, nics] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second.size() != nics.size()) return false;
    for (size_t i = 0; i < nics.size(); ++i) {
      if (nics[i].Device != it->second[i].Device || nics[i].Mac != it->second[i].Mac) return false;
    }
  }
  return true;
}

// Prints as usual and keeps each benchmark's median and fastest wall time.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_[name] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        auto it = minima_.find(name);
        if (it == minima_.end() || r.GetAdjustedRealTime() < it->second) minima_[name] = r.GetAdjustedRealTime();
      }
    }
  }
  const std::map<std::string, double>& medians() const { return medians_; }
  const std::map<std::string, double>& minima() const { return minima_; }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, double> minima_;
};

// The CPU time (user and system) the process `pid` has used, in ms.
double cpuMillis(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold blanks), from field 3 on.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  size_t pos = close + 2;
  while (pos < stat.size()) {
    size_t end = stat.find(' ', pos);
    if (end == std::string::npos) end = stat.size();
    f.push_back(stat.substr(pos, end - pos));
    pos = end + 1;
  }
  if (f.size() < 13) return 0;
  // utime and stime are fields 14 and 15: f[11], f[12].
  return (std::stod(f[11]) + std::stod(f[12])) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes "--name=value" out of argv (google benchmark rejects unknown flags).
int takeIntFlag(int& argc, char** argv, const char* name, int fallback) {
  std::string prefix = std::string("--") + name + "=";
  int value = fallback;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      value = std::atoi(argv[i] + prefix.size());
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  return value;
}

// Keeps the C library's own error printing off the benchmark's output.
void quietVirErrors(void*, virErrorPtr) {}

}  // namespace

int main(int argc, char** argv) {
  const int domains = takeIntFlag(argc, argv, "domains", 500);
  const int interfaces = takeIntFlag(argc, argv, "interfaces", 2);
  const int peerCalls = takeIntFlag(argc, argv, "peer_calls", 4);
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());
  if (benchmark::ReportUnrecognizedArguments(nargs, args.data())) return 1;

  auto started = quorle::testsupport::TestDaemon::StartServing(
      quorle::testsupport::TopologyXML({.running = domains, .interfaces = interfaces, .shutOff = 0}));
  if (!started) {
    std::fprintf(stderr, "start libvirtd: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& daemon = *started.value().daemon;
  const std::string driver = started.value().topology.driver;
  auto ours = quorle::libvirt::NewClient(daemon.SocketPath(), driver);
  auto oneAtATime = quorle::libvirt::NewClient(daemon.SocketPath(), driver, {},
                                               {.callsInFlight = 1, .descriptionCacheBytes = 0});
  if (!ours || !oneAtATime) {
    std::fprintf(stderr, "%s\n", (ours ? oneAtATime.error() : ours.error()).message().c_str());
    return 1;
  }
  virSetErrorFunc(nullptr, quietVirErrors);
  virConnectPtr conn = virConnectOpen(started.value().topology.virsh.c_str());
  if (conn == nullptr) {
    std::fprintf(stderr, "virConnectOpen: %s\n", lastVirError().c_str());
    return 1;
  }
  CLibraryGatherer theirs(conn);

  // Both must see the same thing before their times mean anything.
  auto a = ours.value()->GetDomainsInterfacesStates();
  auto b = theirs.Gather();
  auto a2 = ours.value()->GetDomainsInterfacesStates();  // the second sends ahead
  auto b2 = theirs.Gather(peerCalls);
  auto c = oneAtATime.value()->GetDomainsInterfacesStates();
  if (!a || !b || !a2 || !b2 || !c || a->size() != static_cast<size_t>(domains) || !sameShape(a.value(), b.value()) ||
      !sameShape(a2.value(), b.value()) || !sameShape(b2.value(), b.value()) || !sameShape(c.value(), b.value())) {
    std::fprintf(stderr, "the gathers disagree: ours %s, C library %s\n", a ? "ok" : a.error().message().c_str(),
                 b ? "ok" : b.error().message().c_str());
    return 1;
  }

  const double requests = 1.0 + domains + static_cast<double>(domains) * interfaces;
  const pid_t daemonPid = daemon.Pid();
  auto run = [requests, daemonPid](benchmark::State& state, auto gather) {
    double daemonMs = 0;
    for (auto _ : state) {
      const double before = cpuMillis(daemonPid);
      auto r = gather();
      daemonMs += cpuMillis(daemonPid) - before;
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        break;
      }
      benchmark::DoNotOptimize(r);
    }
    state.counters["requests"] = requests;
    state.counters["requests_per_second"] =
        benchmark::Counter(requests, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["daemon_cpu_ms"] = benchmark::Counter(daemonMs, benchmark::Counter::kAvgIterations);
  };
  auto* client = ours.value().get();
  auto* single = oneAtATime.value().get();
  auto reg = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(kRepetitions);
  };
  reg("BM_Gather/quorle", [&](benchmark::State& s) {
    run(s, [client] { return client->GetDomainsInterfacesStates(); });
    s.counters["in_flight_max"] = client->LastGather().maxInFlight;
    s.counters["parsed"] = client->LastGather().descriptionsParsed;
  });
  reg("BM_Gather/quorle_one_at_a_time", [&](benchmark::State& s) {
    run(s, [single] { return single->GetDomainsInterfacesStates(); });
    s.counters["in_flight_max"] = single->LastGather().maxInFlight;
    s.counters["parsed"] = single->LastGather().descriptionsParsed;
  });
  reg("BM_Gather/libvirt_c", [&](benchmark::State& s) { run(s, [&theirs] { return theirs.Gather(); }); });
  reg("BM_Gather/libvirt_c_in_flight",
      [&](benchmark::State& s) { run(s, [&theirs, peerCalls] { return theirs.Gather(peerCalls); }); });

  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("domains=%d interfaces=%d requests/gather=%.0f peer_calls=%d\n", domains, interfaces, requests,
              peerCalls);
  const char* names[] = {"BM_Gather/quorle", "BM_Gather/quorle_one_at_a_time", "BM_Gather/libvirt_c",
                         "BM_Gather/libvirt_c_in_flight"};
  for (const auto* table : {&reporter.minima(), &reporter.medians()}) {
    const char* what = table == &reporter.minima() ? "fastest" : "median";
    std::printf("%s gather:", what);
    for (const char* n : names) {
      auto it = table->find(n);
      if (it != table->end()) std::printf(" %s %.1f ms;", n + std::strlen("BM_Gather/"), it->second);
    }
    std::printf("\n");
    auto at = [table](const char* n) {
      auto it = table->find(n);
      return it == table->end() ? 0.0 : it->second;
    };
    const double floor = at("BM_Gather/libvirt_c"), peer = at("BM_Gather/libvirt_c_in_flight");
    if (floor > 0 && peer > 0) {
      std::printf("%s ratios: quorle/floor = %.3f (goal <= 0.60), quorle/peer = %.3f, peer/floor = %.3f, "
                  "one_at_a_time/floor = %.3f (goal <= 1.10)\n",
                  what, at("BM_Gather/quorle") / floor, at("BM_Gather/quorle") / peer, peer / floor,
                  at("BM_Gather/quorle_one_at_a_time") / floor);
    }
  }
  // The figures kept from before calls were sent ahead.
  const auto& m = reporter.medians();
  auto q = m.find("BM_Gather/quorle"), lc = m.find("BM_Gather/libvirt_c");
  if (q != m.end() && lc != m.end() && lc->second > 0) {
    std::printf("median gather: quorle %.1f ms (%.0f req/s, %.0f us/req), libvirt C %.1f ms (%.0f req/s, %.0f us/req)\n",
                q->second, requests / q->second * 1e3, q->second * 1e3 / requests, lc->second,
                requests / lc->second * 1e3, lc->second * 1e3 / requests);
    std::printf("ratio quorle/libvirt_c = %.3f (goal <= 0.60)\n", q->second / lc->second);
  }
  return 0;
}
