// The traffic collector: on every scrape it asks the hypervisor client for
// the counters of every interface of every domain and turns them into eight
// counter families labelled VM, DEVICE, MAC and HOST, plus the gauge
// quorle_libvirt_up (HOST only) that says whether the daemon answered.
//
// Scrapes that arrive while a gather runs share its result instead of each
// asking the daemon again, so N scrapes at once cost one round of daemon
// calls. Every scrape keeps to its own deadline (the wait for the shared
// gather included): past it, the gauge is 0 and one error line names the
// slow step. A scrape whose client has gone hands over nothing, and a gather
// nobody waits for any more asks the daemon nothing more.
//
// Thread safety: Describe may run from any thread at any time; Collect may be
// called by several scrapes at once and lets one gather at a time talk to
// the daemon; Close may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/libvirt/libvirt.h"
#include "platform/errors/errors.h"
#include "platform/metrics/metrics.h"

namespace quorle::collector {

// The eight counter descriptors, one per family, in exposition order of the
// counters of a NicState: receive bytes, packets, errs, drop, then transmit;
// then the gauge that tells whether the daemon answered the gather.
struct trafficStatsMetrics {
  metrics::DescPtr RxBytes;
  metrics::DescPtr RxPackets;
  metrics::DescPtr RxErrs;
  metrics::DescPtr RxDrop;
  metrics::DescPtr TxBytes;
  metrics::DescPtr TxPackets;
  metrics::DescPtr TxErrs;
  metrics::DescPtr TxDrop;
  metrics::DescPtr LibvirtUp;  // 1 after a successful gather, 0 after a failed one
};

// Where the host's name comes from. The system source asks uname(2) and
// reads /proc/sys/kernel/hostname; tests hand in their own answers.
struct HostSource {
  // The kernel's node name; "" when it cannot be had.
  std::function<std::string()> nodeName;
  // The whole content of /proc/sys/kernel/hostname, or why it cannot be read.
  std::function<errors::Result<std::string>()> readHostnameFile;
};
HostSource systemHostSource();

// The node name when it is usable (not empty, shorter than 64 bytes);
// otherwise the hostname file without its final newline. Fails only when
// neither can be had: "get host name failed,err:%s".
errors::Result<std::string> hostName(const HostSource& source);

// The longest label value (VM, DEVICE or MAC) exported as it is, in bytes.
// Real names are far shorter (device names 15 bytes, MACs 17, domain names
// rarely 100), so no real interface is ever left out; and an interface's
// eight series stay under 100 KiB, where a daemon handing out 2 MB names
// made a 1.6 GB page of 50 domains.
inline constexpr size_t kMaxLabelBytes = 4096;

// Where the collector's error lines go that a client can repeat at will by
// scraping (a failed gather, labels too long): the line's message, its error
// (may be empty) and its other fields. The service hands them to its log
// limiter; unset, they go straight to the log.
using RepeatableLog = std::function<void(std::string_view message, const errors::Error& err,
                                         std::initializer_list<std::pair<std::string_view, std::string_view>> fields)>;

// How the collector is made; tests shorten the limits.
struct CollectorOptions {
  // Where the host's name comes from.
  HostSource hosts = systemHostSource();
  // The daemon connection's limits: 30 s per call, 2 s for the goodbye.
  libvirt::ConnectionOptions connection = {};
  // See kMaxLabelBytes.
  size_t maxLabelBytes = kMaxLabelBytes;
  // See RepeatableLog.
  RepeatableLog repeatableLog = nullptr;
};

class QuorleCollector : public metrics::Collector {
 public:
  // Use NewQuorleCollector; public only for std::make_shared.
  QuorleCollector(std::string uri, std::string driver, std::unique_ptr<libvirt::Client> client,
                  const std::string& host, size_t maxLabelBytes = kMaxLabelBytes, RepeatableLog log = {});

  // Hands the nine descriptors to `sink`: RxBytes first, TxDrop eighth,
  // LibvirtUp last.
  void Describe(const metrics::DescSink& sink) override;
  // Hands eight counters per interface to `sink`, then the up gauge at 1,
  // from a gather that starts no earlier than this call: the one running
  // when the call comes (then the call waits for its result), else one of
  // its own. A failed gather is logged once, however many scrapes share it,
  // and each of them gets only the up gauge at 0: never a partial set of
  // counters. A gather ends by the deadline of the scrape that started it;
  // one that does not finish by then is a failed gather whose line names
  // the slow call and its domain ("get domains interfaces states failed"),
  // and a scrape sharing it with time left then starts the next one. A
  // scrape whose own deadline comes while it waits leaves at once with the
  // gauge at 0 and a line naming the call the gather waits for. Once stop is
  // requested on scrape.abandoned, the collection hands over nothing, not
  // even the gauge, and logs nothing; once no scrape waits for a gather, it
  // asks the daemon nothing more (a call in progress is waited for). An
  // interface with a label longer than maxLabelBytes is left out; the
  // gather's one line "label too long, interfaces left out" says how many
  // and names the first.
  void Collect(const metrics::MetricSink& sink, const metrics::Scrape& scrape) override;

  // The scrapes waiting for the result of the gather in progress, the one
  // that started it included; 0 between gathers. For tests.
  size_t Sharing();

  // Ends the daemon session cleanly (see libvirt::Client::Close); later
  // gathers fail. For the service's shutdown; the destructor does it too.
  void Close();

  const std::string Uri;     // the daemon's unix socket path
  const std::string Driver;  // the driver URI opened over it

 private:
  struct Round;
  class Interest;
  using Clock = metrics::Scrape::Clock;
  // How a round's gather ended.
  enum class Outcome {
    kOk,      // the round holds the counters and the gauge at 1
    kFailed,  // the daemon failed it: every scrape sharing it fails
    kRetry,   // it ran out of its deadline, or nobody waited any more: a scrape with time left gathers anew
  };

  // Runs `round`'s gather on this thread and publishes its result.
  void gather(Round& round);
  Outcome gatherInto(const Round& round, std::vector<metrics::Metric>& result);
  // The scrape's failure at its deadline while it waited for `round`.
  void waitedTooLong(const metrics::MetricSink& sink, Clock::duration waited);
  void logRepeatable(std::string_view message, const errors::Error& err,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {});
  void emitInterface(const metrics::MetricSink& sink, const std::string& vm,
                     const libvirt::NicState& nic);
  void emitUp(const metrics::MetricSink& sink, bool up);

  std::unique_ptr<libvirt::Client> cli;
  const trafficStatsMetrics trafficMetrics;
  const size_t maxLabelBytes;
  const RepeatableLog repeatable;
  // The gather in progress, shared by the scrapes that wait for it: at most
  // one talks to the daemon. A plain mutex and condition variable (any, so
  // that a wait also ends on the scrape's stop token), which ThreadSanitizer
  // understands.
  std::mutex mu;
  std::condition_variable_any changed;  // a round ended or was given up
  std::shared_ptr<Round> running;       // guarded by mu; null between gathers
};

// Connects to the daemon socket `uri`, opens `driver` read-only, reads the
// host name, logs "connect libvirt success" and returns the collector. A
// connection failure is returned unchanged ("connect libvirt socket
// failed,err:%s", its kind naming the failing step: see libvirt::NewClient);
// a failure to read the host name is of kind kOther.
errors::Result<std::shared_ptr<QuorleCollector>> NewQuorleCollector(const std::string& uri,
                                                                   const std::string& driver,
                                                                   CollectorOptions options = {});

}  // namespace quorle::collector
