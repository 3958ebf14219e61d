#include "collector/quorle.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <atomic>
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
constexpr std::string_view kGatherFailed = "get domains interfaces states failed";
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
  if (!in) return errors::FromErrno(errno, errors::Sprintf("open %s", kHostnameFile));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return errors::FromErrno(errno, errors::Sprintf("read %s", kHostnameFile));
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

// One gather and the scrapes that wait for its result.
struct QuorleCollector::Round {
  Clock::time_point deadline;  // the gather's: that of the scrape that started it
  std::stop_source stop;       // requested once no scrape waits for the result
  std::atomic<size_t> waiting{0};  // scrapes that still want the result
  // Guarded by mu; result is written before done and only read after it.
  bool done = false;
  Outcome outcome = Outcome::kFailed;
  std::vector<metrics::Metric> result;
};

// One scrape's wish for a round's result, from its making until it is
// dropped (the scrape leaves) or its client goes (a stop callback, on
// whichever thread requests the stop): the last wish to go gives the
// round's gather up. Neither path takes mu, so it may be made or dropped
// with mu held.
class QuorleCollector::Interest {
 public:
  Interest(std::shared_ptr<Round> round, const std::stop_token& abandoned)
      : round_((round->waiting.fetch_add(1), std::move(round))), onGone_(abandoned, Drop{this}) {}
  ~Interest() { drop(); }
  Interest(const Interest&) = delete;
  Interest& operator=(const Interest&) = delete;

  void drop() {
    if (held_.exchange(false) && round_->waiting.fetch_sub(1) == 1) round_->stop.request_stop();
  }

 private:
  struct Drop {
    Interest* self;
    void operator()() const { self->drop(); }
  };
  std::shared_ptr<Round> round_;
  std::atomic<bool> held_{true};
  std::stop_callback<Drop> onGone_;  // last: gone before the fields it uses
};

QuorleCollector::QuorleCollector(std::string uri, std::string driver,
                                 std::unique_ptr<libvirt::Client> client, const std::string& host,
                                 size_t maxLabelBytes, RepeatableLog log)
    : Uri(std::move(uri)),
      Driver(std::move(driver)),
      cli(std::move(client)),
      trafficMetrics(newTrafficStatsMetrics(host)),
      maxLabelBytes(maxLabelBytes),
      repeatable(std::move(log)) {}

void QuorleCollector::Describe(const metrics::DescSink& sink) {
  const auto& m = trafficMetrics;
  for (const auto& desc : {m.RxBytes, m.RxPackets, m.RxErrs, m.RxDrop, m.TxBytes, m.TxPackets,
                           m.TxErrs, m.TxDrop, m.LibvirtUp}) {
    sink(desc);
  }
}

void QuorleCollector::Close() { cli->Close(); }

size_t QuorleCollector::Sharing() {
  std::lock_guard lock(mu);
  return running ? running->waiting.load() : 0;
}

void QuorleCollector::logRepeatable(std::string_view message, const errors::Error& err,
                                    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  if (repeatable) return repeatable(message, err, fields);
  logger::Event event = logger::Log->Error();
  event.Err(err);
  for (const auto& [name, value] : fields) event.Str(std::string(name), std::string(value));
  event.Msg(std::string(message));
}

void QuorleCollector::waitedTooLong(const metrics::MetricSink& sink, Clock::duration waited) {
  // The slow step is the shared gather's: name the call it waits for.
  std::string text = "waited " + seconds(waited) + " for the gather in progress, until the scrape's deadline";
  if (auto call = cli->InProgress()) {
    text += "; that gather waits for " + call->what + " since " + seconds(call->waited);
  }
  logRepeatable(kGatherFailed, errors::Error::New(text));
  emitUp(sink, false);
}

void QuorleCollector::Collect(const metrics::MetricSink& sink, const metrics::Scrape& scrape) {
  const auto start = Clock::now();
  // Waits on `changed` until `pred`, the scrape's deadline or its client's
  // going, whichever comes first; true when pred holds.
  const auto await = [&](std::unique_lock<std::mutex>& lock, auto pred) {
    if (scrape.deadline == Clock::time_point::max()) return changed.wait(lock, scrape.abandoned, pred);
    return changed.wait_until(lock, scrape.abandoned, scrape.deadline, pred);
  };
  std::unique_lock lock(mu);
  for (;;) {
    if (scrape.abandoned.stop_requested()) return;
    if (!running) {
      // No gather runs: this scrape's own, on its thread, shared with every
      // scrape that comes while it runs.
      auto round = std::make_shared<Round>();
      round->deadline = scrape.deadline;
      running = round;
      Interest interest(round, scrape.abandoned);
      lock.unlock();
      gather(*round);
      if (scrape.abandoned.stop_requested()) return;
      if (round->outcome != Outcome::kOk) return emitUp(sink, false);  // logged by gather
      for (const metrics::Metric& m : round->result) sink(m);
      return;
    }
    auto round = running;
    if (round->stop.stop_requested()) {
      // Given up and about to end: wait for it to, then gather anew.
      if (!await(lock, [&] { return running != round; })) break;
      continue;
    }
    Interest interest(round, scrape.abandoned);
    if (!await(lock, [&] { return round->done; })) break;
    switch (round->outcome) {
      case Outcome::kOk:
        lock.unlock();
        for (const metrics::Metric& m : round->result) sink(m);
        return;
      case Outcome::kFailed:
        lock.unlock();
        return emitUp(sink, false);  // the gather's one line says why
      case Outcome::kRetry:
        if (Clock::now() >= scrape.deadline) {
          lock.unlock();
          return emitUp(sink, false);
        }
        continue;
    }
  }
  // The deadline came, or the client went, while waiting.
  lock.unlock();
  if (scrape.abandoned.stop_requested()) return;
  waitedTooLong(sink, Clock::now() - start);
}

void QuorleCollector::gather(Round& round) {
  std::vector<metrics::Metric> result;
  const Outcome outcome = gatherInto(round, result);
  {
    std::lock_guard lock(mu);
    round.result = std::move(result);
    round.outcome = outcome;
    round.done = true;
    running = nullptr;
  }
  changed.notify_all();
}

QuorleCollector::Outcome QuorleCollector::gatherInto(const Round& round, std::vector<metrics::Metric>& result) {
  auto states = cli->GetDomainsInterfacesStates({round.stop.get_token(), round.deadline});
  if (!states) {
    // Nobody reads a gather that every scrape gave up: it says nothing.
    if (round.stop.stop_requested()) return Outcome::kRetry;
    logRepeatable(kGatherFailed, states.error());
    return Clock::now() >= round.deadline ? Outcome::kRetry : Outcome::kFailed;
  }
  const metrics::MetricSink keep = [&result](metrics::Metric m) { result.push_back(std::move(m)); };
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
    const std::string count = std::to_string(tooLong), max = std::to_string(maxLabelBytes),
                      vm = loggedLabel(*firstTooLong.vm), device = loggedLabel(firstTooLong.nic->Device),
                      mac = loggedLabel(firstTooLong.nic->Mac);
    logRepeatable("label too long, interfaces left out", {},
                  {{"count", count}, {"max_bytes", max}, {"vm", vm}, {"device", device}, {"mac", mac}});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (int c = a.nic->Device.compare(b.nic->Device)) return c < 0;
    if (int c = a.nic->Mac.compare(b.nic->Mac)) return c < 0;
    return *a.vm < *b.vm;
  });
  result.reserve(entries.size() * 8 + 1);
  for (const Entry& e : entries) emitInterface(keep, *e.vm, *e.nic);
  emitUp(keep, true);
  return Outcome::kOk;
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
                                                                   CollectorOptions options) {
  auto client = libvirt::NewClient(uri, driver, options.connection);
  if (!client) return client.error();
  auto host = hostName(options.hosts);
  if (!host) return host.error();
  logger::Log->Info().Str("uri", uri).Str("driver", driver).Str("host", host.value()).Msg(
      "connect libvirt success");
  return std::make_shared<QuorleCollector>(uri, driver, std::move(client).value(), host.value(),
                                           options.maxLabelBytes, std::move(options.repeatableLog));
}

}  // namespace quorle::collector
