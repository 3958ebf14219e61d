// The hypervisor client: the exporter's only link to the local libvirt
// daemon. It opens one connection at start and, per gather, collects the
// traffic counters of every network interface of every running domain.
//
// It does no logging: every failure is an error whose text names the step.
// Thread safety: one call at a time (the collector's lock guarantees it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/libvirtrpc/remote.h"

namespace quorle::libvirt {

// One interface's host-side device name and MAC with its eight counters, as
// the daemon reports them (a negative value stays negative).
struct NicState {
  std::string Device;
  std::string Mac;
  int64_t RxBytes = 0, RxPackets = 0, RxErrs = 0, RxDrop = 0;
  int64_t TxBytes = 0, TxPackets = 0, TxErrs = 0, TxDrop = 0;
};

// The part of a domain's XML description the exporter reads.
struct NicMac {
  std::string Address;  // attribute "address" of <mac>
};
struct NicTarget {
  std::string Dev;  // attribute "dev" of <target>
};
struct Nic {
  NicMac Mac;
  NicTarget Target;
};
struct Devices {
  std::vector<Nic> Nic;  // one per <interface>, in document order
};
struct Domain {
  std::string XMLName;  // the root element's name: always "domain"
  std::string Name;     // character data of <name>, untrimmed
  Devices Devices;
};

// Reads a domain description: strict well-formed UTF-8 XML whose root is
// <domain>; only direct children count; nothing after the root is read.
errors::Result<Domain> parseDomain(std::string_view xml);

// The result of one gather: for each domain (keyed by the description's
// name), its interfaces' states in document order.
using DomainsNicStates = std::unordered_map<std::string, std::vector<NicState>>;

class Client {
 public:
  explicit Client(std::unique_ptr<libvirtrpc::Connection> cli);

  // The running domains, in the daemon's order.
  errors::Result<std::vector<libvirtrpc::Domain>> GetDomains();
  // Lists, describes and queries every interface; the first failure ends the
  // gather and only the error is returned, never a partial map.
  errors::Result<DomainsNicStates> GetDomainsInterfacesStates();

 private:
  std::unique_ptr<libvirtrpc::Connection> cli;
};

// Dials the daemon's unix socket at `uri` (2 s limit), authenticates and opens
// the driver URI `drive`. Errors: "connect libvirt socket failed,err:%s".
errors::Result<std::unique_ptr<Client>> NewClient(const std::string& uri, const std::string& drive);

}  // namespace quorle::libvirt
