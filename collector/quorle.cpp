#include "collector/quorle.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "pkg/logger/logger.h"
#include "platform/utf8/utf8.h"

namespace quorle::collector {
namespace {

constexpr const char* kHostnameFile = "/proc/sys/kernel/hostname";
// How often a collection waiting for its turn checks whether its scrape was
// abandoned: often enough that a queue of given-up scrapes drains within a
// fraction of a second, seldom enough that hundreds of waiters cost nothing.
constexpr auto kTurnWaitStep = std::chrono::milliseconds(100);
// A label value is named in the log line up to this many bytes.
constexpr size_t kLoggedLabelMax = 64;

using Clock = metrics::Scrape::Clock;

std::string seconds(Clock::duration d) {
  return errors::Sprintf("%.3gs", std::chrono::duration<double>(d).count());
}

// A label value as the log names it: whole when short, else its start and
// its length.
std::string loggedLabel(const std::string& value) { return utf8::Quote(value, kLoggedLabelMax); }
// A node name this long may have been cut short by the kernel's field size.
constexpr size_t kMaxNodeName = 64;

trafficStatsMetrics newTrafficStatsMetrics(const std::string& host) {
  auto desc = [&host](const char* name, const char* help) {
    return metrics::Desc::New(name, help, {"VM", "DEVICE", "MAC"}, {{"HOST", host}});
  };
  return trafficStatsMetrics{
      desc("quorle_bridge_traffic_receive_bytes_total", "traffic receive bytes total"),
      desc("quorle_bridge_traffic_receive_packets_total", "traffic receive packets total"),
      desc("quorle_bridge_traffic_receive_errs_total", "traffic receive errs total"),
      desc("quorle_bridge_traffic_receive_drop_total", "traffic receive drop total"),
      desc("quorle_bridge_traffic_transmit_bytes_total", "traffic transmit bytes total"),
      desc("quorle_bridge_traffic_transmit_packets_total", "traffic transmit packets total"),
      desc("quorle_bridge_traffic_transmit_errs_total", "traffic transmit errs total"),
      desc("quorle_bridge_traffic_transmit_drop_total", "traffic transmit drop total"),
      metrics::Desc::New("quorle_libvirt_up",
                         "1 if the libvirt daemon answered this scrape's gather, 0 if the gather failed.",
                         {}, {{"HOST", host}}),
  };
}

std::string unameNodeName() {
  struct utsname u {};
  if (uname(&u) != 0) return "";
  return u.nodename;
}

errors::Result<std::string> readHostnameFile() {
  std::ifstream in(kHostnameFile, std::ios::binary);
  if (!in) return errors::Errorf("open %s: %s", kHostnameFile, errors::ErrnoText(errno).c_str());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return errors::Errorf("read %s: %s", kHostnameFile, errors::ErrnoText(errno).c_str());
  return content;
}

}  // namespace

HostSource systemHostSource() { return HostSource{unameNodeName, readHostnameFile}; }

errors::Result<std::string> hostName(const HostSource& source) {
  std::string node = source.nodeName();
  if (!node.empty() && node.size() < kMaxNodeName) return node;
  auto content = source.readHostnameFile();
  if (!content) return errors::Errorf("get host name failed,err:%s", content.error().message().c_str());
  std::string name = std::move(content).value();
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

QuorleCollector::QuorleCollector(std::string uri, std::string driver,
                                 std::unique_ptr<libvirt::Client> client, const std::string& host,
                                 size_t maxLabelBytes)
    : Uri(std::move(uri)),
      Driver(std::move(driver)),
      cli(std::move(client)),
      trafficMetrics(newTrafficStatsMetrics(host)),
      maxLabelBytes(maxLabelBytes) {}

void QuorleCollector::Describe(const metrics::DescSink& sink) {
  const auto& m = trafficMetrics;
  for (const auto& desc : {m.RxBytes, m.RxPackets, m.RxErrs, m.RxDrop, m.TxBytes, m.TxPackets,
                           m.TxErrs, m.TxDrop, m.LibvirtUp}) {
    sink(desc);
  }
}

void QuorleCollector::Close() { cli->Close(); }

bool QuorleCollector::takeTurn(const metrics::MetricSink& sink, const metrics::Scrape& scrape) {
  const auto start = Clock::now();
  std::unique_lock lock(turnMu);
  // Behind a slow gather, scrapes whose clients gave up leave the queue
  // instead of each asking the daemon in turn for nobody, and the others
  // leave at their deadline with a failed gather of their own.
  while (gathering) {
    if (scrape.abandoned.stop_requested()) return false;
    const auto now = Clock::now();
    if (now >= scrape.deadline) {
      lock.unlock();
      // The slow step is the other gather's: name the call it waits for.
      std::string text = "waited " + seconds(now - start) + " for the gather in progress, until the scrape's deadline";
      if (auto call = cli->InProgress()) {
        text += "; that gather waits for " + call->what + " since " + seconds(call->waited);
      }
      logger::Log->Error().Err(errors::Error::New(text)).Msg("get domains interfaces states failed");
      emitUp(sink, false);
      return false;
    }
    turnFree.wait_until(lock, std::min(scrape.deadline, now + kTurnWaitStep));
  }
  if (scrape.abandoned.stop_requested()) {
    turnFree.notify_one();  // the turn is free: pass the wake-up on
    return false;
  }
  gathering = true;
  return true;
}

void QuorleCollector::endTurn() {
  {
    std::lock_guard lock(turnMu);
    gathering = false;
  }
  turnFree.notify_one();
}

void QuorleCollector::Collect(const metrics::MetricSink& sink, const metrics::Scrape& scrape) {
  if (!takeTurn(sink, scrape)) return;
  struct EndTurn {
    QuorleCollector* c;
    ~EndTurn() { c->endTurn(); }
  } endTurn{this};

  auto states = cli->GetDomainsInterfacesStates({scrape.abandoned, scrape.deadline});
  if (!states) {
    // Nobody reads a gather whose client has gone: it says nothing.
    if (scrape.abandoned.stop_requested()) return;
    logger::Log->Error().Err(states.error()).Msg("get domains interfaces states failed");
    emitUp(sink, false);
    return;
  }
  // Emitted in the order the exposition lists them (labels sorted by name:
  // DEVICE, HOST, MAC, VM; HOST is the same for all), so the registry finds
  // every family already sorted and does not sort each of the eight again.
  struct Entry {
    const std::string* vm;
    const libvirt::NicState* nic;
  };
  std::vector<Entry> entries;
  // A label longer than the bound leaves its interface out rather than cut:
  // a cut value could equal another interface's and pass its traffic off
  // as that one's, while a missing interface and its log line are plain.
  size_t tooLong = 0;
  Entry firstTooLong{};
  for (const auto& [vm, nics] : states.value()) {
    for (const auto& nic : nics) {
      if (vm.size() > maxLabelBytes || nic.Device.size() > maxLabelBytes || nic.Mac.size() > maxLabelBytes) {
        if (tooLong++ == 0) firstTooLong = {&vm, &nic};
        continue;
      }
      entries.push_back({&vm, &nic});
    }
  }
  if (tooLong > 0) {
    logger::Log->Error()
        .Str("count", std::to_string(tooLong))
        .Str("max_bytes", std::to_string(maxLabelBytes))
        .Str("vm", loggedLabel(*firstTooLong.vm))
        .Str("device", loggedLabel(firstTooLong.nic->Device))
        .Str("mac", loggedLabel(firstTooLong.nic->Mac))
        .Msg("label too long, interfaces left out");
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (int c = a.nic->Device.compare(b.nic->Device)) return c < 0;
    if (int c = a.nic->Mac.compare(b.nic->Mac)) return c < 0;
    return *a.vm < *b.vm;
  });
  for (const Entry& e : entries) emitInterface(sink, *e.vm, *e.nic);
  emitUp(sink, true);
}

// Making the gauge fails only where making the counters does, on a
// descriptor that registration refused; it is then left out like them.
void QuorleCollector::emitUp(const metrics::MetricSink& sink, bool up) {
  auto metric = metrics::NewConstMetricSharing(trafficMetrics.LibvirtUp, metrics::ValueType::Gauge,
                                               up ? 1.0 : 0.0, nullptr);
  if (metric) sink(std::move(metric).value());
}

// Makes the interface's eight counters and hands them over together. Making
// one fails only on labels the description could not have held (the XML
// reader accepts only UTF-8) or on descriptors registration refused; should
// it happen anyway, the interface is left out and the scrape goes on.
void QuorleCollector::emitInterface(const metrics::MetricSink& sink, const std::string& vm,
                                    const libvirt::NicState& nic) {
  const auto& m = trafficMetrics;
  const std::array<std::pair<const metrics::DescPtr&, int64_t>, 8> values{{
      {m.RxBytes, nic.RxBytes},
      {m.RxPackets, nic.RxPackets},
      {m.RxErrs, nic.RxErrs},
      {m.RxDrop, nic.RxDrop},
      {m.TxBytes, nic.TxBytes},
      {m.TxPackets, nic.TxPackets},
      {m.TxErrs, nic.TxErrs},
      {m.TxDrop, nic.TxDrop},
  }};
  // The eight share one copy of the labels.
  const metrics::LabelValues labels =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{vm, nic.Device, nic.Mac});
  std::vector<metrics::Metric> made;
  made.reserve(values.size());
  for (const auto& [desc, value] : values) {
    // int64 -> double rounds to nearest (2^53 + 1 becomes 2^53); the sign stays.
    auto metric = metrics::NewConstMetricSharing(desc, metrics::ValueType::Counter,
                                                 static_cast<double>(value), labels);
    if (!metric) {
      logger::Log->Error()
          .Err(metric.error())
          .Str("vm", vm)
          .Str("device", nic.Device)
          .Msg("make interface metrics failed");
      return;
    }
    made.push_back(std::move(metric).value());
  }
  for (auto& metric : made) sink(std::move(metric));
}

errors::Result<std::shared_ptr<QuorleCollector>> NewQuorleCollector(const std::string& uri,
                                                                   const std::string& driver,
                                                                   CollectorOptions options,
                                                                   libvirt::ConnectFailure* failure) {
  auto client = libvirt::NewClient(uri, driver, options.connection, failure);
  if (!client) return client.error();
  auto host = hostName(options.hosts);
  if (!host) return host.error();
  logger::Log->Info().Str("uri", uri).Str("driver", driver).Str("host", host.value()).Msg(
      "connect libvirt success");
  return std::make_shared<QuorleCollector>(uri, driver, std::move(client).value(), host.value(),
                                           options.maxLabelBytes);
}

}  // namespace quorle::collector
