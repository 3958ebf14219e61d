// Topology files for the test driver of the private daemon (test_daemon.h):
// generated ones with N running domains of K interfaces each plus M shut-off
// ones, and the fixed files under test/support/topologies/.
//
// The test driver names every interface target itself (testnet0, testnet1, …
// within each domain), so device names are read from a domain's description
// (or from virsh), never assumed from the file.
#pragma once

#include <string>

namespace quorle::testsupport {

struct TopologySpec {
  int running = 1;     // domains that run ("vm-1" … "vm-N")
  int interfaces = 1;  // interfaces of every domain
  int shutOff = 0;     // shut-off domains ("off-1" … "off-M")
};

// The node document for `spec`.
std::string TopologyXML(const TopologySpec& spec);

// The name of the i-th (1-based) running or shut-off domain of a generated topology.
std::string RunningDomainName(int i);
std::string ShutOffDomainName(int i);
// The MAC address given to interface `nic` (0-based) of the i-th running or
// shut-off domain: 52:54:0K:HH:LL:NN with K 0 for running, 1 for shut off.
std::string TopologyMac(bool running, int i, int nic);

// The absolute path of a fixed topology file: test/support/topologies/<name>,
// found through QUORLE_SOURCE_DIR (set for every test) or this file's location.
std::string TopologyFile(const std::string& name);

}  // namespace quorle::testsupport
