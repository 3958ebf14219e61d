// Records fuzz seeds from a real libvirt daemon: starts a private daemon
// (test driver), talks to it over its unix socket with the project's own
// protocol encoders, and writes what the daemon sent back, byte for byte:
//
//   OUT/reply_fuzz/<name>.bin        one packet each (replies of every
//                                    procedure the exporter calls, error
//                                    replies, keepalive and event messages),
//                                    and session_*.bin: a whole gather's
//                                    stream as the client reads it; each
//                                    laid out as the reply fuzzer reads it
//                                    (its serials renumbered, a first byte)
//   OUT/domain_xml_fuzz/<name>.xml   every description a gather read
//
//   record_fuzz_seeds OUT            (OUT is usually fuzz-seeds/)
//
// The calls follow the client's own sequence (AUTH_LIST, CONNECT_OPEN, then
// per gather the listing, every description and every interface's counters);
// the rest provoke the replies a gather can also meet: daemon errors,
// keepalive once advertised, and lifecycle events of a registered client.
// Not a test: run by hand when the seeds are to be renewed.
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pkg/libvirt/libvirt.h"
#include "platform/errors/errors.h"
#include "platform/libvirtrpc/protocol.h"
#include "platform/libvirtrpc/remote.h"
#include "platform/libvirtrpc/testing/reply_fuzz_input.h"
#include "test/support/test_daemon.h"
#include "test/support/topology.h"

namespace {

using namespace quorle;
using namespace quorle::libvirtrpc;
namespace fs = std::filesystem;

// Procedures used only here, to provoke keepalive and event messages.
constexpr int32_t kProcDomainResume = 28;
constexpr int32_t kProcDomainSuspend = 34;
constexpr int32_t kProcSupportsFeature = 60;
constexpr int32_t kProcEventRegister = 105;
constexpr int32_t kFeatureKeepalive = 10;
constexpr uint32_t kListActive = 1;

using Packet = std::vector<uint8_t>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "record_fuzz_seeds: %s\n", what.c_str());
  std::exit(1);
}

// One raw connection to the daemon: writes calls, reads whole packets, and
// keeps every byte it read.
class Session {
 public:
  explicit Session(const std::string& socket) {
    auto fd = DialUnix(socket, std::chrono::seconds(2));
    if (!fd) die(fd.error().message());
    fd_ = std::move(fd.value());
  }

  // Sends a call; returns its serial.
  uint32_t Send(uint32_t prog, int32_t proc, int32_t type, const std::function<void(xdr::Encoder&)>& args) {
    const uint32_t serial = type == kTypeCall ? serial_++ : 0;
    Packet out;
    BeginPacket(out, Header{prog, prog == kKeepaliveProgram ? kKeepaliveVersion : kRemoteProtocolVersion, proc,
                            type, serial, kStatusOk});
    xdr::Encoder e(out);
    if (args) args(e);
    FinishPacket(out);
    if (::send(fd_.get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      die("send failed");
    }
    return serial;
  }

  // The next packet from the daemon, or nothing within `timeout`.
  std::optional<Packet> Next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (buf_.size() >= kLengthWordSize) {
        const uint32_t len = LoadWord(buf_.data());
        if (CheckPacketLength(len)) die("bad packet length from daemon");
        if (buf_.size() >= len) {
          Packet p(buf_.begin(), buf_.begin() + len);
          buf_.erase(buf_.begin(), buf_.begin() + len);
          return p;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t chunk[65536];
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) die("daemon closed the connection");
      buf_.insert(buf_.end(), chunk, chunk + n);
      stream_.insert(stream_.end(), chunk, chunk + n);
    }
  }

  // Calls a remote procedure and returns the reply to it; other packets
  // that arrive first go to `others`.
  Packet Call(int32_t proc, const std::function<void(xdr::Encoder&)>& args = {},
              std::vector<Packet>* others = nullptr) {
    const uint32_t serial = Send(kRemoteProgram, proc, kTypeCall, args);
    for (;;) {
      auto p = Next(std::chrono::seconds(10));
      if (!p) die("no reply to procedure " + std::to_string(proc));
      const Header h = DecodeHeader(p->data() + kLengthWordSize);
      if (h.type == kTypeReply && h.serial == serial) return *p;
      if (others != nullptr) others->push_back(*p);
    }
  }

  // Every byte read so far.
  const Packet& Stream() const { return stream_; }
  void ClearStream() { stream_.clear(); }

 private:
  UniqueFd fd_;
  uint32_t serial_ = 1;
  Packet buf_;
  Packet stream_;
};

void writeFile(const fs::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) die("cannot write " + path.string());
  std::printf("%s (%zu bytes)\n", path.c_str(), size);
}

// A reply seed: the recorded bytes laid out as the reply fuzzer reads them
// (testing/reply_fuzz_input.h).
void writeReply(const fs::path& path, const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input = quorle::libvirtrpc::testing::ReplyFuzzInput(data, size);
  writeFile(path, input.data(), input.size());
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// File names keep letters, digits, '-', '_' and '.'.
std::string fileName(std::string s) {
  for (char& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
  }
  return s;
}

// Decodes a reply's payload; the reply must be a successful one.
template <typename Decode>
auto decode(const Packet& p, Decode d) {
  const Header h = DecodeHeader(p.data() + kLengthWordSize);
  xdr::Decoder dec(p.data() + kMinPacketLength, p.size() - kMinPacketLength);
  if (h.status != kStatusOk) {
    die("error reply to procedure " + std::to_string(h.proc) + ": " +
        DecodeErrorBody(dec).message.value_or("(no message)"));
  }
  auto v = d(dec);
  if (!dec.ok()) die(dec.error().message());
  return v;
}

class Recorder {
 public:
  Recorder(fs::path out, const testsupport::TestDaemon& daemon)
      : replies_(out / "reply_fuzz"), xml_(out / "domain_xml_fuzz"), daemon_(daemon) {
    fs::create_directories(replies_);
    fs::create_directories(xml_);
  }

  void Reply(const std::string& name, const Packet& p) { writeReply(replies_ / (name + ".bin"), p.data(), p.size()); }

  // Opens a session the way the client does: AUTH_LIST, then CONNECT_OPEN,
  // read-only unless `flags` say otherwise.
  Session Open(const std::string& driver, bool record, uint32_t flags = kConnectReadOnly) {
    Session s(daemon_.SocketPath());
    Packet auth = s.Call(kProcAuthList);
    Packet open = s.Call(kProcConnectOpen, [&](xdr::Encoder& e) { EncodeConnectOpenArgs(e, driver, flags); });
    if (record) {
      Reply("auth_list_none", auth);
      Reply("connect_open_ok", open);
    }
    return s;
  }

  // One gather as the client makes it, recording each reply, each
  // description and the whole stream.
  void Gather(const std::string& label, const std::string& driver) {
    Session s = Open(driver, false);
    s.ClearStream();
    Packet list = s.Call(kProcConnectListAllDomains, [](xdr::Encoder& e) { EncodeListAllDomainsArgs(e, 1, kListActive); });
    Reply("list_all_domains_" + label, list);
    for (const Domain& dom : decode(list, DecodeListAllDomainsRet)) {
      const std::string name = fileName(label + "_" + dom.name);
      Packet desc = s.Call(kProcDomainGetXMLDesc, [&](xdr::Encoder& e) { EncodeGetXMLDescArgs(e, dom, 0); });
      Reply("get_xml_desc_" + name, desc);
      const std::string xml = decode(desc, DecodeGetXMLDescRet);
      writeFile(xml_ / (name + ".xml"), xml.data(), xml.size());
      auto parsed = libvirt::parseDomain(xml);
      if (!parsed) die(dom.name + ": " + parsed.error().message());
      for (const libvirt::Nic& nic : parsed->Devices.Nic) {
        if (nic.Target.Dev.empty()) continue;
        Packet stats = s.Call(kProcDomainInterfaceStats,
                              [&](xdr::Encoder& e) { EncodeInterfaceStatsArgs(e, dom, nic.Target.Dev); });
        Reply("interface_stats_" + name + "_" + fileName(nic.Target.Dev), stats);
      }
    }
    writeReply(replies_ / ("session_" + label + ".bin"), s.Stream().data(), s.Stream().size());
  }

  // Error replies the daemon gives to calls a gather makes.
  void Errors(const std::string& driver) {
    {
      Session s(daemon_.SocketPath());
      s.Call(kProcAuthList);
      Reply("error_list_before_open",
            s.Call(kProcConnectListAllDomains, [](xdr::Encoder& e) { EncodeListAllDomainsArgs(e, 1, 0); }));
      Reply("error_auth_polkit_not_offered", s.Call(kProcAuthPolkit));
      Reply("error_connect_open_unknown_driver",
            s.Call(kProcConnectOpen, [](xdr::Encoder& e) { EncodeConnectOpenArgs(e, "nosuch:///system", 0); }));
    }
    Session s = Open(driver, false);
    Reply("error_unknown_procedure", s.Call(9999));
    Reply("error_list_unsupported_flags",
          s.Call(kProcConnectListAllDomains, [](xdr::Encoder& e) { EncodeListAllDomainsArgs(e, 1, 0x80000000u); }));
    Domain unknown{"nosuchdom", {}, -1};
    Reply("error_get_xml_desc_no_domain",
          s.Call(kProcDomainGetXMLDesc, [&](xdr::Encoder& e) { EncodeGetXMLDescArgs(e, unknown, 0); }));
    Packet all = s.Call(kProcConnectListAllDomains, [](xdr::Encoder& e) { EncodeListAllDomainsArgs(e, 1, 0); });
    bool running = false;
    for (const Domain& dom : decode(all, DecodeListAllDomainsRet)) {
      if (dom.id != -1 && running) continue;  // one running domain is enough
      if (dom.id == -1) {
        // A shut-off domain's description, which the listing of running
        // domains leaves out.
        Packet desc = s.Call(kProcDomainGetXMLDesc, [&](xdr::Encoder& e) { EncodeGetXMLDescArgs(e, dom, 0); });
        Reply("get_xml_desc_shut_off_" + fileName(dom.name), desc);
        const std::string xml = decode(desc, DecodeGetXMLDescRet);
        writeFile(xml_ / ("shut_off_" + fileName(dom.name) + ".xml"), xml.data(), xml.size());
        Reply("error_interface_stats_not_running",
              s.Call(kProcDomainInterfaceStats, [&](xdr::Encoder& e) { EncodeInterfaceStatsArgs(e, dom, "testnet0"); }));
      } else {
        running = true;
        Reply("error_interface_stats_unknown_device",
              s.Call(kProcDomainInterfaceStats, [&](xdr::Encoder& e) { EncodeInterfaceStatsArgs(e, dom, "vnet9"); }));
        Reply("error_interface_stats_empty_device",
              s.Call(kProcDomainInterfaceStats, [&](xdr::Encoder& e) { EncodeInterfaceStatsArgs(e, dom, ""); }));
      }
    }
    // Last: the daemon drops the driver connection after refusing a second open.
    Reply("error_connect_open_twice",
          s.Call(kProcConnectOpen, [&](xdr::Encoder& e) { EncodeConnectOpenArgs(e, driver, 0); }));
  }

  // Keepalive: the daemon's answer to a client PING, and, once the client
  // has advertised keepalive, the daemon's own PING (after its 5 s interval).
  void Keepalive(const std::string& driver) {
    Session s = Open(driver, false);
    s.ClearStream();
    s.Send(kKeepaliveProgram, kKeepalivePing, kTypeMessage, {});
    auto pong = s.Next(std::chrono::seconds(5));
    if (!pong) die("no keepalive answer");
    Reply("keepalive_pong", *pong);
    Reply("supports_feature_keepalive",
          s.Call(kProcSupportsFeature, [](xdr::Encoder& e) { e.Int32(kFeatureKeepalive); }));
    auto ping = s.Next(std::chrono::seconds(15));
    if (!ping) die("no keepalive ping from the daemon");
    Reply("keepalive_ping", *ping);
    writeReply(replies_ / "session_keepalive.bin", s.Stream().data(), s.Stream().size());
  }

  // Lifecycle events: register for domain events, suspend and resume a
  // running domain; the events may come before or after the call's reply.
  void Events(const std::string& driver) {
    Session s = Open(driver, false, 0);  // suspend and resume need read-write
    s.ClearStream();
    Reply("event_register", s.Call(kProcEventRegister));
    Packet list = s.Call(kProcConnectListAllDomains, [](xdr::Encoder& e) { EncodeListAllDomainsArgs(e, 1, kListActive); });
    auto doms = decode(list, DecodeListAllDomainsRet);
    if (doms.empty()) die("no running domain for events");
    std::vector<Packet> events;
    Reply("domain_suspend", s.Call(kProcDomainSuspend, [&](xdr::Encoder& e) { EncodeDomain(e, doms[0]); }, &events));
    Reply("domain_resume", s.Call(kProcDomainResume, [&](xdr::Encoder& e) { EncodeDomain(e, doms[0]); }, &events));
    while (events.size() < 2) {
      auto p = s.Next(std::chrono::seconds(5));
      if (!p) break;
      events.push_back(*p);
    }
    if (events.empty()) die("no lifecycle event");
    for (size_t i = 0; i < events.size(); ++i) Reply("event_lifecycle_" + std::to_string(i + 1), events[i]);
    writeReply(replies_ / "session_events.bin", s.Stream().data(), s.Stream().size());
  }

 private:
  fs::path replies_;
  fs::path xml_;
  const testsupport::TestDaemon& daemon_;
};

// The source tree: QUORLE_SOURCE_DIR, or where this file lies.
fs::path sourceDir() {
  if (const char* src = std::getenv("QUORLE_SOURCE_DIR"); src != nullptr && *src != '\0') return src;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  auto started = testsupport::TestDaemon::Start();
  if (!started) die(started.error().message());
  const testsupport::TestDaemon& daemon = *started.value();
  const fs::path src = sourceDir();

  // The topologies: the daemon's built-in one, the demo's, the tests' fixed
  // one, a generated one with several interfaces per domain, one without
  // domains, and a KVM-style description served by the test driver.
  auto write = [&](const std::string& name, const std::string& content) {
    auto served = daemon.Serve(content, name);
    if (!served) die(served.error().message());
    return served.value().driver;
  };
  std::string kvm = readFile(src / "fuzz-seeds/domain_xml_fuzz/kvm_running_many_devices.xml");
  kvm = kvm.substr(kvm.find("<domain"));
  kvm.replace(kvm.find("type='kvm'"), 10, "type='test'");
  const std::vector<std::pair<std::string, std::string>> topologies = {
      {"default", "test:///default"},
      {"demo", write("demo.xml", readFile(src / "scripts/demo-topology.xml"))},
      {"fixture", testsupport::TestDaemon::DriverURI(testsupport::TopologyFile("three_running_one_off.xml"))},
      {"generated", write("generated.xml", testsupport::TopologyXML({.running = 3, .interfaces = 3, .shutOff = 1}))},
      {"empty", write("empty.xml", "<node/>\n")},
      {"kvm_style", write("kvm.xml", "<node>\n" + kvm + "</node>\n")},
  };

  Recorder rec(argv[1], daemon);
  rec.Open("test:///default", true);
  for (const auto& [label, driver] : topologies) rec.Gather(label, driver);
  rec.Errors(topologies[1].second);
  rec.Events("test:///default");
  rec.Keepalive("test:///default");
  return 0;
}
