// The gather benchmark: one full GetDomainsInterfacesStates (list the running
// domains, fetch and parse every description, fetch every interface's
// counters) against a private libvirt daemon with the test driver, measured
// beside the same request sequence made through the libvirt C library in the
// same run. Repetitions of the two are interleaved at random, so drift of the
// machine hits both alike; the last line gives the ratio of the medians.
//
//   gather_bench [--domains=500] [--interfaces=2] [google benchmark flags]
//
// Goal: ours takes at most 1.10 times the C library's time.
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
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

  errors::Result<DomainsNicStates> Gather() {
    virDomainPtr* doms = nullptr;
    int n = virConnectListAllDomains(conn_, &doms, VIR_CONNECT_LIST_DOMAINS_ACTIVE);
    if (n < 0) return errors::Error::New("list: " + lastVirError());
    DomainsNicStates result;
    result.reserve(static_cast<size_t>(n));
    errors::Error err;
    for (int i = 0; i < n && !err; ++i) err = gatherDomain(doms[i], result);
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

// Prints as usual and keeps each benchmark's median wall time.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
  }
  const std::map<std::string, double>& medians() const { return medians_; }

 private:
  std::map<std::string, double> medians_;
};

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
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());
  if (benchmark::ReportUnrecognizedArguments(nargs, args.data())) return 1;

  auto started = quorle::testsupport::TestDaemon::Start();
  if (!started) {
    std::fprintf(stderr, "start libvirtd: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& daemon = *started.value();
  auto topology = daemon.WriteFile(
      "node.xml", quorle::testsupport::TopologyXML({.running = domains, .interfaces = interfaces, .shutOff = 0}));
  if (!topology) {
    std::fprintf(stderr, "%s\n", topology.error().message().c_str());
    return 1;
  }

  auto ours = quorle::libvirt::NewClient(daemon.SocketPath(),
                                         quorle::testsupport::TestDaemon::DriverURI(topology.value()));
  if (!ours) {
    std::fprintf(stderr, "%s\n", ours.error().message().c_str());
    return 1;
  }
  virSetErrorFunc(nullptr, quietVirErrors);
  virConnectPtr conn = virConnectOpen(daemon.VirshURI(topology.value()).c_str());
  if (conn == nullptr) {
    std::fprintf(stderr, "virConnectOpen: %s\n", lastVirError().c_str());
    return 1;
  }
  CLibraryGatherer theirs(conn);

  // Both must see the same thing before their times mean anything.
  auto a = ours.value()->GetDomainsInterfacesStates();
  auto b = theirs.Gather();
  if (!a || !b || a->size() != static_cast<size_t>(domains) || !sameShape(a.value(), b.value())) {
    std::fprintf(stderr, "the two gathers disagree: ours %s, C library %s\n",
                 a ? "ok" : a.error().message().c_str(), b ? "ok" : b.error().message().c_str());
    return 1;
  }

  const double requests = 1.0 + domains + static_cast<double>(domains) * interfaces;
  auto run = [requests](benchmark::State& state, auto gather) {
    for (auto _ : state) {
      auto r = gather();
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        break;
      }
      benchmark::DoNotOptimize(r);
    }
    state.counters["requests"] = requests;
    state.counters["requests_per_second"] =
        benchmark::Counter(requests, benchmark::Counter::kIsIterationInvariantRate);
  };
  auto* client = ours.value().get();
  benchmark::RegisterBenchmark("BM_Gather/quorle", [&](benchmark::State& s) {
    run(s, [client] { return client->GetDomainsInterfacesStates(); });
  })->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);
  benchmark::RegisterBenchmark("BM_Gather/libvirt_c", [&](benchmark::State& s) {
    run(s, [&theirs] { return theirs.Gather(); });
  })->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);

  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& m = reporter.medians();
  auto q = m.find("BM_Gather/quorle"), c = m.find("BM_Gather/libvirt_c");
  if (q != m.end() && c != m.end() && c->second > 0) {
    std::printf("domains=%d interfaces=%d requests/gather=%.0f\n", domains, interfaces, requests);
    std::printf("median gather: quorle %.1f ms (%.0f req/s, %.0f us/req), libvirt C %.1f ms (%.0f req/s, %.0f us/req)\n",
                q->second, requests / q->second * 1e3, q->second * 1e3 / requests, c->second,
                requests / c->second * 1e3, c->second * 1e3 / requests);
    std::printf("ratio quorle/libvirt_c = %.3f (goal <= 1.10)\n", q->second / c->second);
  }
  return 0;
}
