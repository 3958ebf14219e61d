// virsh as an independent witness: runs the libvirt command-line client
// against the private daemon and parses what it prints, so tests can compare
// the exporter's readings with the reference client's.
//
// `uri` is a virsh connection URI, usually TestDaemon::VirshURI(topology).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace quorle::testsupport {

// The eight counters `virsh domifstat` prints for one interface.
struct VirshIfStats {
  int64_t RxBytes = 0, RxPackets = 0, RxErrs = 0, RxDrop = 0;
  int64_t TxBytes = 0, TxPackets = 0, TxErrs = 0, TxDrop = 0;
  bool operator==(const VirshIfStats&) const = default;
};
// How a test failure shows them: each by the name virsh gives it.
void PrintTo(const VirshIfStats& s, std::ostream* os);

// One row of `virsh domiflist`.
struct VirshIface {
  std::string Device;  // "Interface" column: the target device name
  std::string Mac;     // "MAC" column
};

// Runs `virsh -c uri args...`; returns its standard output, or an error with
// the exit status and standard error when it fails.
errors::Result<std::string> RunVirsh(const std::string& uri, const std::vector<std::string>& args);

// `virsh domifstat domain device`, parsed. Every one of the eight counters
// must be present.
errors::Result<VirshIfStats> VirshDomIfStat(const std::string& uri, const std::string& domain,
                                            const std::string& device);
// Parses the output of `virsh domifstat` (lines "DEV NAME VALUE").
errors::Result<VirshIfStats> ParseDomIfStat(const std::string& output);

// `virsh dumpxml domain`: the domain's description as the daemon gives it.
errors::Result<std::string> VirshDumpXML(const std::string& uri, const std::string& domain);

// `virsh domiflist domain`, parsed: the interfaces in document order.
errors::Result<std::vector<VirshIface>> VirshDomIfList(const std::string& uri, const std::string& domain);

// `virsh list --name` (with `--all` when `all`): domain names in the daemon's order.
errors::Result<std::vector<std::string>> VirshListNames(const std::string& uri, bool all);

}  // namespace quorle::testsupport
