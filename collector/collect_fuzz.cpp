// Fuzzes domain descriptions through three whole collections, so that what
// a description can hold reaches the client's kept descriptions (read
// afresh, recognised unchanged, changed between gathers) and the collector's
// label bound. The input holds up to three descriptions separated by the
// byte 0xFF (never part of UTF-8, so never of a description the reader
// accepts): the descriptions of domains vm1 and vm2 for the first two
// gathers, then vm1's for the third. Every device a description names has
// counters. The label bound is set short so that ordinary inputs cross it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/quorle.h"
#include "pkg/libvirt/testing/fake_daemon.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/testing/capture.h"

namespace {

using namespace quorle;
namespace fake = libvirt::testing;

// Short enough that a fuzzed name or MAC crosses it.
constexpr size_t kFuzzLabelBytes = 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && parts.size() < 3) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  parts.resize(3);

  logger::testing::LineCapture lines;
  auto log = logger::newLogger(lines);
  logger::Logger* before = logger::Log;
  logger::Log = log.get();
  {
    fake::FakeDaemon daemon;
    daemon.Handle(fake::kProcDomainInterfaceStats, [](const fake::Call&) {
      return fake::Reply::Ok(fake::EncodeInterfaceStatsRet({1, 2, 3, 4, 5, 6, 7, 8}));
    });
    auto vm1 = fake::MakeDomainWithXML("vm1", parts[0], {});
    auto vm2 = fake::MakeDomainWithXML("vm2", parts[1], {});
    daemon.SetDomains({vm1, vm2});
    collector::CollectorOptions options{
        .hosts = {[] { return std::string("fuzzhost"); }, [] { return errors::Result<std::string>("fuzzhost"); }},
        .maxLabelBytes = kFuzzLabelBytes,
    };
    auto made = collector::NewQuorleCollector(daemon.SocketPath(), "test:///default", options);
    if (made) {
      auto& c = *made.value();
      size_t handed = 0;
      auto sink = [&handed](metrics::Metric) { ++handed; };
      c.Collect(sink, metrics::Scrape{});  // read afresh
      c.Collect(sink, metrics::Scrape{});  // unchanged: recognised
      vm1.xml = parts[2];
      daemon.SetDomains({vm1, vm2});
      c.Collect(sink, metrics::Scrape{});  // vm1 changed
      c.Close();
    }
  }
  logger::Log = before;
  return 0;
}
