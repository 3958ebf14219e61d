#include "test/support/topology.h"

#include <cstdlib>
#include <filesystem>

#include "platform/errors/errors.h"

namespace quorle::testsupport {
namespace {

void appendDomain(std::string& out, const std::string& name, bool running, int index, int interfaces) {
  out += running ? "  <domain type='test'>\n"
                 : "  <domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>\n";
  out += "    <name>" + name + "</name>\n";
  out += "    <memory>65536</memory><vcpu>1</vcpu><os><type>hvm</type></os>\n";
  out += "    <devices>\n";
  for (int nic = 0; nic < interfaces; ++nic) {
    out += "      <interface type='bridge'><mac address='" + TopologyMac(running, index, nic) +
           "'/><source bridge='br0'/></interface>\n";
  }
  out += "    </devices>\n";
  if (!running) out += "    <test:runstate>5</test:runstate>\n";
  out += "  </domain>\n";
}

}  // namespace

std::string RunningDomainName(int i) { return "vm-" + std::to_string(i); }
std::string ShutOffDomainName(int i) { return "off-" + std::to_string(i); }

std::string TopologyMac(bool running, int i, int nic) {
  return errors::Sprintf("52:54:0%d:%02x:%02x:%02x", running ? 0 : 1, (i >> 8) & 0xff, i & 0xff, nic & 0xff);
}

std::string TopologyXML(const TopologySpec& spec) {
  std::string out = "<node>\n";
  for (int i = 1; i <= spec.running; ++i) appendDomain(out, RunningDomainName(i), true, i, spec.interfaces);
  for (int i = 1; i <= spec.shutOff; ++i) appendDomain(out, ShutOffDomainName(i), false, i, spec.interfaces);
  out += "</node>\n";
  return out;
}

std::string TopologyFile(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path folder = "test/support/topologies";
  fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path();
  if (const char* src = std::getenv("QUORLE_SOURCE_DIR"); src != nullptr && *src != '\0') {
    if (fs::is_directory(fs::path(src) / folder)) root = src;
  }
  return fs::absolute(root / folder / name).lexically_normal().string();
}

}  // namespace quorle::testsupport
