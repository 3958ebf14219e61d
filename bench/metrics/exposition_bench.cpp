// CPU time per series of a scrape: 8 counter families of 1000 series each,
// labelled like the traffic counters (VM, DEVICE, MAC, HOST), made afresh on
// every gather as the traffic collector does. Each benchmark reports
// "per_series", CPU time divided by the number of series written.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/exposition.h"
#include "platform/metrics/handler.h"

namespace quorle::metrics {
namespace {

constexpr int kFamilies = 8;
constexpr int kSeriesPerFamily = 1000;
// Divides the measured time in reportPerSeries, so it has to equal what one gather yields: 8 ×
// 1000 = 8000 samples.
constexpr int kSeries = kFamilies * kSeriesPerFamily;

// One simulated network interface. counters[f] belongs to the family at descs_[f], so both arrays
// share one index order.
struct Interface {
  std::string vm, device, mac;
  double counters[kFamilies];
};

// Hands out one constant counter per family for every interface.
class TrafficLikeCollector : public Collector {
 public:
  TrafficLikeCollector() {
    // The order fixes each family's index f. The array must hold kFamilies names: with fewer, the
    // rest would be null pointers, which std::string can't be built from.
    const char* names[kFamilies] = {"receive_bytes", "receive_packets", "receive_errs",
                                    "receive_drop",  "transmit_bytes",  "transmit_packets",
                                    "transmit_errs", "transmit_drop"};
    for (const char* name : names) {
      descs_.push_back(Desc::New(std::string("quorle_bridge_traffic_") + name + "_total",
                                 std::string("traffic ") + name + " total", {"VM", "DEVICE", "MAC"},
                                 {{"HOST", "compute-node-017.example.net"}}));
    }
    for (int i = 0; i < kSeriesPerFamily; i++) {
      // Two neighbouring interfaces share a VM (i = 0 and 1 both give instance-100000), while the
      // vnet number keeps every label set distinct. The MAC varies in two parts: i = 95 gives
      // 52:54:00:15:11:4f.
      Interface nic{"instance-" + std::to_string(100000 + i / 2), "vnet" + std::to_string(i),
                    "52:54:00:" + std::to_string(10 + i % 90) + ":" + std::to_string(10 + i / 90 % 90) + ":4f",
                    {}};
      // Values differ by interface and family: i = 2, f = 1 gives 1000 * 3 * 2 + 24690 = 30690.
      for (int f = 0; f < kFamilies; f++) nic.counters[f] = 1e3 * (i + 1) * (f + 1) + 12345.0 * i;
      nics_.push_back(std::move(nic));
    }
  }

  void Describe(const DescSink& sink) override {
    for (const auto& d : descs_) sink(d);
  }
  void Collect(const MetricSink& sink, const Scrape&) override {
    // Interfaces form the outer loop, so the samples of one family arrive interleaved with those
    // of the other seven.
    for (const auto& nic : nics_) {
      for (int f = 0; f < kFamilies; f++) {
        // The label values must follow the order VM, DEVICE, MAC given to Desc::New; HOST is fixed
        // in the descriptor.
        auto m = NewConstMetric(descs_[f], ValueType::Counter, nic.counters[f], {nic.vm, nic.device, nic.mac});
        if (m) sink(std::move(m).value());
      }
    }
  }

 private:
  std::vector<DescPtr> descs_;
  std::vector<Interface> nics_;
};

// A response writer that keeps only the byte count.
class DiscardResponse : public http::ResponseWriter {
 public:
  http::HeaderMap& Header() override { return header_; }
  void WriteHeader(int) override {}
  io::WriteResult Write(std::string_view p) override {
    bytes += p.size();
    // Reports the whole chunk as written with no error, so the caller sees a complete write.
    return {p.size(), {}};
  }
  size_t bytes = 0;

 private:
  http::HeaderMap header_;
};

Registry& benchRegistry() {
  static Registry registry;
  // Function-local statics make registration happen once, however often the benchmarks call this.
  // Register's result tests true on failure, hence the negation.
  static const bool registered = !registry.Register(std::make_shared<TrafficLikeCollector>());
  if (!registered) std::abort();
  return registry;
}

void reportPerSeries(benchmark::State& state, size_t bytes) {
  // kIsRate divides the series count by the elapsed CPU time and kInvert flips that into time per
  // series: 100 iterations are 800000 series, so 0.4 s gives 0.5 µs.
  state.counters["per_series"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSeries,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_Gather(benchmark::State& state) {
  Registry& registry = benchRegistry();
  for (auto _ : state) {
    Gathered g = registry.Gather();
    benchmark::DoNotOptimize(g.Families.data());
  }
  reportPerSeries(state, 0);
}
// Counts CPU time of the whole process, so work done on other threads is included.
BENCHMARK(BM_Gather)->MeasureProcessCPUTime();

void BM_EncodeText(benchmark::State& state) {
  // Gathered once outside the loop, so only the encoding is timed.
  Gathered g = benchRegistry().Gather();
  std::string out;
  for (auto _ : state) {
    // Clearing leaves one page in out at the end, which makes out.size() the size of a single
    // page.
    out.clear();
    for (const auto& f : g.Families) AppendText(out, f);
    benchmark::DoNotOptimize(out.data());
  }
  reportPerSeries(state, out.size());
}
BENCHMARK(BM_EncodeText);

// The whole scrape through the exposition handler: gather, encode, compress.
void scrape(benchmark::State& state, const char* accept, const char* acceptEncoding) {
  http::Handler handler = HandlerFor(benchRegistry(), {});
  http::Request request;
  request.Method = "GET";
  request.Path = "/metrics";
  if (*accept) request.Header.Set("Accept", accept);
  if (*acceptEncoding) request.Header.Set("Accept-Encoding", acceptEncoding);
  size_t bytes = 0;
  for (auto _ : state) {
    // A new writer per iteration starts with no headers and a zero count, so bytes ends as the
    // size of the last response alone.
    DiscardResponse w;
    handler(w, request);
    bytes = w.bytes;
  }
  reportPerSeries(state, bytes);
}

void BM_ScrapeText(benchmark::State& state) { scrape(state, "", ""); }
void BM_ScrapeTextGzip(benchmark::State& state) { scrape(state, "", "gzip"); }
void BM_ScrapeProtoDelimited(benchmark::State& state) {
  scrape(state,
         "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
         "");
}
BENCHMARK(BM_ScrapeText)->MeasureProcessCPUTime();
BENCHMARK(BM_ScrapeTextGzip)->MeasureProcessCPUTime();
BENCHMARK(BM_ScrapeProtoDelimited)->MeasureProcessCPUTime();

}  // namespace
}  // namespace quorle::metrics

BENCHMARK_MAIN();
