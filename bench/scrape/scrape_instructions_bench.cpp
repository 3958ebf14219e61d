// Instructions per scrape of the running exporter, counted by callgrind (so
// the figures do not depend on the machine's load), at 500 running domains of
// two interfaces each from a private libvirt daemon. One row per page kind
// (text, text with gzip, delimited protocol buffers with gzip), each split by
// part, in millions of instructions per scrape:
//   gzip_M    compressing the page
//   parse_M   reading the domain descriptions (Expat and its callbacks)
//   expo_M    writing the exposition format
//   build_M   making and checking the metric families (the gather less the
//             daemon's calls)
//   daemon_M  the daemon's calls: socket I/O, XDR and the client around them
//   rest_M    HTTP and everything else (total less the parts)
//   total_M   the whole process per scrape
// and body_bytes, the size of the page as sent; for the gzip'd rows the same
// page is also compressed as before (zlib, level 6: zlib6_bytes) and now, and
// size_vs_zlib6_pct says how much larger (or smaller) it is now. The exporter runs under
// valgrind; every row zeroes the counters after warm-up scrapes of its kind,
// scrapes kScrapes times and dumps, so start-up and first-scrape costs stay
// out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/gzip_stream.h"
#include "platform/metrics/gzip.h"
#include "test/e2e/e2e.h"
#include "test/support/test_daemon.h"
#include "test/support/topology.h"

namespace {

using namespace quorle;

constexpr int kDomains = 500;
constexpr int kInterfaces = 2;
// Scrapes per row: the counts are nearly the same from one scrape to the
// next, so three give a steady mean at a few seconds each under valgrind.
constexpr int kScrapes = 3;
// Scrapes of each kind before counting, so that whatever the exporter keeps
// from one scrape to the next (buffers, descriptions) is warm.
constexpr int kWarmUp = 2;
// Starting the exporter under valgrind takes seconds, not the usual
// fraction of one.
constexpr auto kStartTimeout = std::chrono::seconds(120);

// Where each part is measured: inclusive costs of the functions whose names
// match. The parts inside the gather are told apart by subtraction. None of the functions of one pattern calls another of
// it: Expat's XML_Parse calls XML_ParseBuffer, so only the first is counted.
const std::regex kGzip(R"(^quorle::metrics::Gzip(\[abi:cxx11\])?\()");
const std::regex kParse(R"(^XML_(Parse|ParserCreate|ParserCreateNS|ParserReset|ParserFree)$)");
const std::regex kExposition(R"(^quorle::metrics::(AppendText|AppendProtoDelimited)\()");
const std::regex kClientGather(R"(^quorle::libvirt::Client::GetDomainsInterfacesStates(\[abi:cxx11\])?\()");
// The gather: the registry's own thread, and the threads it starts for the
// collectors beyond the first.
const std::regex kRegistryGather(
    R"(^quorle::metrics::Registry::Gather\(|^std::thread::_State_impl<.*collectAll.*::_M_run\(\))");

[[noreturn]] void die(const std::string& what) {
  std::cerr << "scrape_instructions_bench: " << what << std::endl;
  std::exit(1);
}

struct Setup {
  std::unique_ptr<testsupport::TestDaemon> daemon;
  std::unique_ptr<e2e::RunDir> dir;
  std::unique_ptr<e2e::Process> proc;  // valgrind running the exporter
  std::string outFile;                 // callgrind's dumps: outFile.1, .2, ...
  int port = 0;
  int dumps = 0;
};

Setup& setup() {
  static Setup s = [] {
    Setup s;
    auto valgrind = e2e::Shell("command -v valgrind");
    if (!valgrind || valgrind->empty()) die("valgrind is not installed (make deps-bench)");
    std::string valgrindPath = valgrind.value().substr(0, valgrind->find('\n'));
    auto d = testsupport::TestDaemon::StartServing(testsupport::TopologyXML({kDomains, kInterfaces, 0}));
    if (!d) die(d.error().message());
    s.daemon = std::move(d.value().daemon);
    s.dir = std::make_unique<e2e::RunDir>();
    s.outFile = s.dir->Path() + "/callgrind.out";
    s.port = e2e::FreePort();
    auto p = e2e::Process::Start(
        valgrindPath,
        {"--tool=callgrind", "--callgrind-out-file=" + s.outFile, e2e::ExporterPath(),
         "-web.listen-address=127.0.0.1:" + std::to_string(s.port),
         "-libvirt.uri=" + s.daemon->SocketPath(),
         "-libvirt.driver=" + d.value().topology.driver},
        s.dir->Bin());
    if (!p) die(p.error().message());
    s.proc = std::move(p).value();
    if (auto err = e2e::WaitServing(s.port, *s.proc, kStartTimeout)) die(err.message());
    return s;
  }();
  return s;
}

// Inclusive cost per function name, from callgrind_annotate; "" is the
// program's total.
std::map<std::string, double> inclusiveCosts(const std::string& file) {
  // Run from the dump's folder: from the source tree, callgrind_annotate
  // would list the code of a relative file name twice, once as relative and
  // once as absolute.
  const std::string dir = std::filesystem::path(file).parent_path().string();
  auto out = e2e::Shell("cd '" + dir + "' && callgrind_annotate --inclusive=yes --threshold=100 --auto=no '" +
                        file + "' 2>/dev/null");
  if (!out) die(out.error().message());
  std::map<std::string, double> costs;
  std::istringstream in(out.value());
  std::string line;
  // "12,345,678 (12.34%)  file:function [object]"
  const std::regex row(R"(^\s*([0-9,]+) \([ 0-9.]+%\)\s+(.*)$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (!std::regex_match(line, m, row)) continue;
    std::string count = m[1];
    count.erase(std::remove(count.begin(), count.end(), ','), count.end());
    std::string where = m[2];
    if (where.rfind("PROGRAM TOTALS", 0) == 0) {
      costs[""] = std::stod(count);
      continue;
    }
    // The file ends at the first lone colon; the object is the bracketed tail.
    size_t colon = 0;
    while ((colon = where.find(':', colon)) != std::string::npos && where.compare(colon, 2, "::") == 0) {
      colon += 2;
    }
    if (colon == std::string::npos) continue;
    // A function's own row names its object ("f [/path/to/object]") and
    // holds its whole inclusive cost; the rows of the files inlined into it
    // repeat parts of that cost and are left out.
    std::string function = where.substr(colon + 1);
    size_t obj = function.rfind(" [/");
    if (obj == std::string::npos) continue;
    function.resize(obj);
    costs[function] += std::stod(count);
  }
  // A function split by the compiler ("f [clone .part.0]") is counted in f's
  // inclusive cost when f itself is there to call it.
  for (auto it = costs.begin(); it != costs.end();) {
    size_t clone = it->first.find(" [clone ");
    if (clone != std::string::npos && costs.contains(it->first.substr(0, clone))) {
      it = costs.erase(it);
    } else {
      ++it;
    }
  }
  return costs;
}

// With QUORLE_CALLGRIND_KEEP set, what each part counted is listed on
// standard error.
double sumMatching(const std::map<std::string, double>& costs, const std::regex& re, const char* part) {
  const bool show = std::getenv("QUORLE_CALLGRIND_KEEP") != nullptr;
  double sum = 0;
  for (const auto& [name, cost] : costs) {
    if (name.empty() || !std::regex_search(name, re)) continue;
    sum += cost;
    if (show) std::cerr << part << ": " << static_cast<long long>(cost) << " " << name.substr(0, 160) << "\n";
  }
  return sum;
}

// The size `page` had as the exporter compressed it before, with zlib's
// streaming gzip at level 6: the reference for the page's compressed size.
size_t zlibLevel6Size(const std::string& page) {
  // Counts what the compressor writes.
  struct Counter : io::Writer {
    size_t n = 0;
    io::WriteResult Write(std::string_view p) override {
      n += p.size();
      return {p.size(), {}};
    }
  } counted;
  size_t at = 0;
  const auto read = [&](std::span<unsigned char> buf) -> errors::Result<size_t> {
    const size_t n = std::min(buf.size(), page.size() - at);
    std::memcpy(buf.data(), page.data() + at, n);
    at += n;
    return n;
  };
  if (auto err = io::GzipStream(read, counted, 6)) die("zlib: " + err.message());
  return counted.n;
}

// `level`: the gzip level the exporter uses for this kind of page.
void measure(benchmark::State& state, const std::string& kind, const std::map<std::string, std::string>& headers,
             int level = metrics::kGzipLevel) {
  Setup& s = setup();
  auto scrape = [&]() -> size_t {
    auto resp = e2e::Get(s.port, "/metrics", headers);
    if (!resp || resp->status != 200) die("scrape failed");
    return resp->body.size();
  };
  auto control = [&](const char* what) {
    auto out = e2e::Shell("callgrind_control " + std::string(what) + " " + std::to_string(s.proc->Pid()) + " >/dev/null 2>&1");
    if (!out) die(out.error().message());
  };
  size_t bytes = 0;
  std::map<std::string, double> costs;
  for (auto _ : state) {
    for (int i = 0; i < kWarmUp; i++) scrape();
    control("-z");
    for (int i = 0; i < kScrapes; i++) bytes = scrape();
    control("-d");
    std::string dump = s.outFile + "." + std::to_string(++s.dumps);
    costs = inclusiveCosts(dump);
    // Kept for a closer look when asked: QUORLE_CALLGRIND_KEEP=DIR.
    if (const char* keep = std::getenv("QUORLE_CALLGRIND_KEEP")) {
      std::filesystem::copy_file(dump, std::string(keep) + "/" + kind + ".callgrind",
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  const double per = 1e6 * kScrapes;
  const double total = costs[""] / per;
  const double gzip = sumMatching(costs, kGzip, "gzip") / per;
  const double parse = sumMatching(costs, kParse, "parse") / per;
  const double expo = sumMatching(costs, kExposition, "expo") / per;
  const double client = sumMatching(costs, kClientGather, "client") / per;
  const double gather = sumMatching(costs, kRegistryGather, "gather") / per;
  state.counters["gzip_M"] = gzip;
  state.counters["parse_M"] = parse;
  state.counters["expo_M"] = expo;
  state.counters["build_M"] = gather - client;
  state.counters["daemon_M"] = client - parse;
  state.counters["rest_M"] = total - gzip - expo - gather;
  state.counters["total_M"] = total;
  state.counters["body_bytes"] = static_cast<double>(bytes);
  if (auto gz = headers.find("Accept-Encoding"); gz != headers.end()) {
    // The same page, uncompressed, compressed both ways side by side: pages
    // differ from scrape to scrape in their counters' digits.
    auto plain = headers;
    plain.erase("Accept-Encoding");
    auto resp = e2e::Get(s.port, "/metrics", plain);
    if (!resp || resp->status != 200) die("scrape failed");
    auto now = metrics::Gzip(resp->body, level);
    if (!now) die(now.error().message());
    const double before = static_cast<double>(zlibLevel6Size(resp->body));
    state.counters["zlib6_bytes"] = before;
    state.counters["size_vs_zlib6_pct"] = 100.0 * (static_cast<double>(now->size()) - before) / before;
  }
}

const std::string kProto =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

void BM_InstructionsText(benchmark::State& state) { measure(state, "text", {}); }
void BM_InstructionsTextGzip(benchmark::State& state) { measure(state, "text-gzip", {{"Accept-Encoding", "gzip"}}); }
void BM_InstructionsProtoGzip(benchmark::State& state) {
  measure(state, "proto-gzip", {{"Accept", kProto}, {"Accept-Encoding", "gzip"}}, metrics::kGzipLevelProto);
}
BENCHMARK(BM_InstructionsText)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstructionsTextGzip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstructionsProtoGzip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
