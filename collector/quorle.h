// The traffic collector: on every scrape it asks the hypervisor client for
// the counters of every interface of every domain and turns them into eight
// counter families labelled VM, DEVICE, MAC and HOST, plus the gauge
// quorle_libvirt_up (HOST only) that says whether the daemon answered.
//
// Thread safety: Describe may run from any thread at any time; Collect may be
// called by several scrapes at once and serialises them on `mutex`, so at
// most one gather talks to the daemon at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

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

class QuorleCollector : public metrics::Collector {
 public:
  // Use NewQuorleCollector; public only for std::make_shared.
  QuorleCollector(std::string uri, std::string driver, std::unique_ptr<libvirt::Client> client,
                  const std::string& host);

  // Hands the nine descriptors to `sink`: RxBytes first, TxDrop eighth,
  // LibvirtUp last.
  void Describe(const metrics::DescSink& sink) override;
  // Gathers afresh and hands eight counters per interface to `sink`, then
  // the up gauge at 1. A failed gather is logged once and hands over only
  // the up gauge at 0: never a partial set of counters.
  void Collect(const metrics::MetricSink& sink) override;
  // The same, unless stop is requested on `abandoned` (the scrape's client
  // has gone) before this collection gets the lock: then it neither asks
  // the daemon nor hands over anything, not even the up gauge.
  void CollectOrAbandon(const metrics::MetricSink& sink, std::stop_token abandoned) override;

  const std::string Uri;     // the daemon's unix socket path
  const std::string Driver;  // the driver URI opened over it

 private:
  void emitInterface(const metrics::MetricSink& sink, const std::string& vm,
                     const libvirt::NicState& nic);
  void emitUp(const metrics::MetricSink& sink, bool up);

  std::unique_ptr<libvirt::Client> cli;
  const trafficStatsMetrics trafficMetrics;
  std::timed_mutex mutex;  // held for the whole of one collection
};

// Connects to the daemon socket `uri`, opens `driver`, reads the host name,
// logs "connect libvirt success" and returns the collector. A connection
// failure is returned unchanged ("connect libvirt socket failed,err:%s").
errors::Result<std::shared_ptr<QuorleCollector>> NewQuorleCollector(const std::string& uri,
                                                                   const std::string& driver);
// The same with the host name taken from `hosts`.
errors::Result<std::shared_ptr<QuorleCollector>> NewQuorleCollector(const std::string& uri,
                                                                   const std::string& driver,
                                                                   const HostSource& hosts);

}  // namespace quorle::collector
