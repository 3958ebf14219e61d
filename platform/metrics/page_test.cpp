// The page a scrape receives, byte for byte, from a fixed registry shaped
// like the exporter's (eight traffic counter families over VM, DEVICE, MAC
// and HOST, and the daemon gauge): in the text format and as delimited
// protocol buffers, compared with the pages kept in testdata/, which the
// encoders before the direct ones wrote (label by label, through message
// objects). A gzip'd answer decompresses to the same bytes.
//
// QUORLE_WRITE_PAGES=DIR writes the pages this build serves into DIR
// instead of comparing them, to make new reference pages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/metrics/handler.h"
#include "platform/metrics/testutil.h"

namespace quorle::metrics {
namespace {

using testing::FakeResponse;
using testing::FuncCollector;
using testing::Gunzip;

constexpr int kDomains = 12;
constexpr int kInterfaces = 2;

// The exporter's families over a fixed topology: domain names with every
// character the text format escapes, values of every shape AppendValue has
// a path for (zero, small and large whole numbers, past 2^53, fractions).
std::shared_ptr<Collector> fixedTopology() {
  std::vector<DescPtr> descs;
  for (const char* dir : {"receive", "transmit"}) {
    for (const char* what : {"bytes", "packets", "errs", "drop"}) {
      descs.push_back(Desc::New(std::string("quorle_bridge_traffic_") + dir + "_" + what + "_total",
                                std::string("Network interface ") + what + " " + dir + "d.", {"VM", "DEVICE", "MAC"},
                                {{"HOST", "compute-17.example.net"}}));
    }
  }
  auto up = Desc::New("quorle_libvirt_up", "Whether the last gather from libvirt succeeded.", {},
                      {{"HOST", "compute-17.example.net"}});
  std::vector<DescPtr> all = descs;
  all.push_back(up);
  return std::make_shared<FuncCollector>(all, [descs, up](const MetricSink& sink) {
    const char* names[] = {"web", "db \"primary\"", "back\\slash", "line\nfeed", "\xc3\xa9t\xc3\xa9"};
    for (int d = 0; d < kDomains; d++) {
      std::string vm = std::string(names[d % 5]) + "-" + std::to_string(d);
      for (int n = 0; n < kInterfaces; n++) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "52:54:00:%02x:%02x:%02x", d >> 8, d & 0xff, n);
        auto values = std::make_shared<const std::vector<std::string>>(
            std::vector<std::string>{vm, "vnet" + std::to_string(2 * d + n), mac});
        for (size_t f = 0; f < descs.size(); f++) {
          const double scale[] = {0, 1, 999999, 1e6, 1234567, 9.1e15, 1.5, 0.000125};
          double value = scale[(d + n + f) % 8] * static_cast<double>(d + 1) + (f % 3 == 2 ? 0 : n);
          auto m = NewConstMetricSharing(descs[f], ValueType::Counter, value, values);
          EXPECT_TRUE(m.ok()) << m.error().message();
          if (m) sink(std::move(m).value());
        }
      }
    }
    auto m = NewConstMetric(up, ValueType::Gauge, 1, {});
    if (m) sink(std::move(m).value());
  });
}

// platform/metrics/testdata/<name>, from QUORLE_SOURCE_DIR (set for every
// test) or this file's place.
std::string testdata(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path();
  if (const char* src = std::getenv("QUORLE_SOURCE_DIR"); src != nullptr && *src != '\0') {
    dir = std::filesystem::path(src) / "platform/metrics";
  }
  return (dir / "testdata" / name).string();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Page {
  std::string file;  // under platform/metrics/testdata/
  std::string accept;
};

TEST(PageTest, ByteForByteAsBefore) {
  Registry registry;
  ASSERT_FALSE(registry.Register(fixedTopology()));
  http::Handler handler = HandlerFor(registry, {});
  const Page pages[] = {
      {"page.txt", ""},
      {"page.pb", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"},
  };
  const char* writeTo = std::getenv("QUORLE_WRITE_PAGES");
  for (const Page& page : pages) {
    for (bool gzip : {false, true}) {
      http::Request r;
      r.Method = "GET";
      r.Path = "/metrics";
      if (!page.accept.empty()) r.Header.Set("Accept", page.accept);
      if (gzip) r.Header.Set("Accept-Encoding", "gzip");
      FakeResponse w;
      handler(w, r);
      ASSERT_EQ(w.status(), 200) << w.body;
      EXPECT_EQ(w.sentHeader().Get("Content-Encoding"), gzip ? "gzip" : "") << page.file;
      std::string body = gzip ? Gunzip(w.body) : w.body;
      if (writeTo) {
        if (!gzip) std::ofstream(std::string(writeTo) + "/" + page.file, std::ios::binary) << body;
        continue;
      }
      std::string want = readFile(testdata(page.file));
      ASSERT_FALSE(want.empty()) << page.file;
      // Compared whole, but a difference is shown by where it starts.
      size_t at = 0;
      while (at < body.size() && at < want.size() && body[at] == want[at]) at++;
      EXPECT_EQ(body.size(), want.size()) << page.file << (gzip ? " (gzip)" : "");
      EXPECT_EQ(at, want.size()) << page.file << (gzip ? " (gzip)" : "") << ": first difference at byte " << at
                                 << ": \"" << body.substr(at > 40 ? at - 40 : 0, 80) << "\"";
    }
  }
}

}  // namespace
}  // namespace quorle::metrics
