// The traffic collector: on every scrape it asks the hypervisor client for
// the counters of every interface of every domain and turns them into eight
// counter families labelled VM, DEVICE, MAC and HOST, plus the gauge
// quorle_libvirt_up (HOST only) that says whether the daemon answered.
//
// Every gather keeps to its scrape: it ends by the scrape's deadline (the
// wait for a gather in progress included) with the gauge at 0 and one error
// line naming the slow step, and a scrape whose client has gone asks the
// daemon nothing more and hands over nothing.
//
// Thread safety: Describe may run from any thread at any time; Collect may be
// called by several scrapes at once and lets one gather at a time talk to
// the daemon; Close may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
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

// The longest label value (VM, DEVICE or MAC) exported as it is, in bytes.
// Real names are far shorter (device names 15 bytes, MACs 17, domain names
// rarely 100), so no real interface is ever left out; and an interface's
// eight series stay under 100 KiB, where a daemon handing out 2 MB names
// made a 1.6 GB page of 50 domains.
inline constexpr size_t kMaxLabelBytes = 4096;

// How the collector is made; tests shorten the limits.
struct CollectorOptions {
  // Where the host's name comes from.
  HostSource hosts = systemHostSource();
  // The daemon connection's limits: 30 s per call, 2 s for the goodbye.
  libvirtrpc::ConnectionOptions connection = {};
  // See kMaxLabelBytes.
  size_t maxLabelBytes = kMaxLabelBytes;
};

class QuorleCollector : public metrics::Collector {
 public:
  // Use NewQuorleCollector; public only for std::make_shared.
  QuorleCollector(std::string uri, std::string driver, std::unique_ptr<libvirt::Client> client,
                  const std::string& host, size_t maxLabelBytes = kMaxLabelBytes);

  // Hands the nine descriptors to `sink`: RxBytes first, TxDrop eighth,
  // LibvirtUp last.
  void Describe(const metrics::DescSink& sink) override;
  // Gathers afresh and hands eight counters per interface to `sink`, then
  // the up gauge at 1. A failed gather is logged once and hands over only
  // the up gauge at 0: never a partial set of counters. The gather ends by
  // scrape.deadline, the wait for a gather in progress included; one that
  // does not finish by then is a failed gather whose line names the slow
  // call and its domain ("get domains interfaces states failed"). Once
  // stop is requested on scrape.abandoned, the collection asks the daemon
  // nothing more (a call in progress is waited for) and hands over nothing,
  // not even the gauge, and logs nothing. An interface with a label longer
  // than maxLabelBytes is left out; the gather's one line "label too long,
  // interfaces left out" says how many and names the first.
  void Collect(const metrics::MetricSink& sink, const metrics::Scrape& scrape) override;

  // Ends the daemon session cleanly (see libvirt::Client::Close); later
  // gathers fail. For the service's shutdown; the destructor does it too.
  void Close();

  const std::string Uri;     // the daemon's unix socket path
  const std::string Driver;  // the driver URI opened over it

 private:
  // Waits for the turn to gather; false when the scrape was abandoned or its
  // deadline came first (then the failure is already handed over).
  bool takeTurn(const metrics::MetricSink& sink, const metrics::Scrape& scrape);
  void endTurn();
  void emitInterface(const metrics::MetricSink& sink, const std::string& vm,
                     const libvirt::NicState& nic);
  void emitUp(const metrics::MetricSink& sink, bool up);

  std::unique_ptr<libvirt::Client> cli;
  const trafficStatsMetrics trafficMetrics;
  const size_t maxLabelBytes;
  // The turn to gather: at most one collection talks to the daemon. A plain
  // mutex and condition variable, which ThreadSanitizer understands (a
  // timed mutex's clocklock it does not see).
  std::mutex turnMu;
  std::condition_variable turnFree;
  bool gathering = false;  // guarded by turnMu
};

// Connects to the daemon socket `uri`, opens `driver` read-only, reads the
// host name, logs "connect libvirt success" and returns the collector. A
// connection failure is returned unchanged ("connect libvirt socket
// failed,err:%s") and its step goes to *failure when given (socket,
// authentication or driver: see libvirt::ConnectFailure).
errors::Result<std::shared_ptr<QuorleCollector>> NewQuorleCollector(const std::string& uri,
                                                                   const std::string& driver,
                                                                   CollectorOptions options = {},
                                                                   libvirt::ConnectFailure* failure = nullptr);

}  // namespace quorle::collector
