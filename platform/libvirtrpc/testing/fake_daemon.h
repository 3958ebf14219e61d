// A scriptable, in-process stand-in for the libvirt daemon, for unit tests.
//
// FakeDaemon listens on a unix socket in a fresh temporary directory (and
// hands out socketpair connections on request), serves each client in a
// thread of its own and speaks the remote protocol's framing. Out of the box
// it answers the seven procedures the exporter uses from a model of domains
// (CONNECT_CLOSE is answered, then the connection closed, as by the daemon):
//
//   using namespace quorle::libvirtrpc;
//   testing::FakeDaemon daemon;
//   daemon.SetDomains({
//       testing::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {.rx_bytes = 100}},
//                                   {"vnet1", "52:54:00:00:00:02", {}}}),
//       testing::MakeDomainWithXML("vm2", "<domain><name>vm2</name></domain>", {}),
//   });
//   // Per procedure, a handler may answer instead of the model:
//   daemon.Handle(kProcDomainGetXMLDesc, [&](const testing::Call& c) {
//     if (c.domain->name == "vm2") return testing::Reply::Error(42, "Domain not found");
//     return daemon.ModelReply(c);
//   });
//   auto fd = DialUnix(daemon.SocketPath(), std::chrono::seconds(2));  // or daemon.ConnectPair()
//   Connection conn(std::move(fd.value()));
//   ...
//   EXPECT_EQ(daemon.CallCount(kProcDomainInterfaceStats), 2);
//
// A Reply can also be delayed, never sent (Hang), replaced by closing the
// connection (Drop) or by raw bytes (Raw, for malformed replies), and be
// preceded by unsolicited packets (Before, with KeepalivePing() or
// EventPacket()), or held back behind the replies to later calls (Behind:
// replies out of order, as a daemon's worker pool sends them). The destructor stops every thread and closes every socket,
// also while clients are still connected or a reply is hanging or delayed.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/libvirtrpc/protocol.h"
#include "platform/libvirtrpc/remote.h"

namespace quorle::libvirtrpc {
// How a test failure shows the counters: each by its name.
void PrintTo(const InterfaceStats& s, std::ostream* os);
}  // namespace quorle::libvirtrpc

namespace quorle::libvirtrpc::testing {

// One call as the fake daemon received it, with the arguments of the known
// procedures decoded.
struct Call {
  int connection = 0;  // which connection, numbered from 1 in order of arrival
  int32_t proc = 0;
  uint32_t serial = 0;
  std::vector<uint8_t> args;             // the raw argument payload
  std::optional<Domain> domain;          // DOMAIN_GET_XML_DESC, DOMAIN_INTERFACE_STATS
  std::string path;                      // DOMAIN_INTERFACE_STATS: the device name
  std::optional<std::string> name;       // CONNECT_OPEN: the driver URI
  uint32_t flags = 0;                    // CONNECT_OPEN, CONNECT_LIST_ALL_DOMAINS, DOMAIN_GET_XML_DESC
  int32_t needResults = 0;               // CONNECT_LIST_ALL_DOMAINS
};

// How the fake daemon answers one call.
class Reply {
 public:
  // A successful reply whose payload is `ret` (the procedure's encoded ret).
  static Reply Ok(std::vector<uint8_t> ret = {});
  // An error reply with this code and message (absent message: nullopt).
  static Reply Error(int32_t code, std::optional<std::string> message, int32_t domain = 0);
  // An error reply with the whole body given.
  static Reply ErrorBody(RemoteError body);
  // No answer at all, ever.
  static Reply Hang();
  // Close the connection instead of answering.
  static Reply Drop();
  // Send these bytes instead of a reply (they need not be a valid packet).
  static Reply Raw(std::vector<uint8_t> bytes);

  // Wait this long before answering (later calls on the same connection wait
  // behind it, as with a busy daemon).
  Reply& After(std::chrono::milliseconds delay);
  // Send these bytes (whole packets, typically) just before the reply.
  Reply& Before(std::vector<uint8_t> bytes);
  // Hold the reply back until `later` replies to calls that came after it on
  // the same connection have been sent (held replies count once sent). The
  // client must have sent those calls without waiting for this reply.
  Reply& Behind(int later);

 private:
  friend class FakeDaemon;
  enum class Kind { kOk, kError, kHang, kDrop, kRaw };
  Kind kind_ = Kind::kOk;
  std::vector<uint8_t> payload_;  // ret, or raw bytes
  RemoteError error_;
  std::chrono::milliseconds delay_{0};
  std::vector<uint8_t> before_;
  int behind_ = 0;
};

using Handler = std::function<Reply(const Call&)>;

// One interface of a model domain.
struct FakeNic {
  std::string device;
  std::string mac;
  InterfaceStats stats;
};

// One domain of the model: what the list call returns, the description, and
// the counters per device name.
struct FakeDomain {
  Domain ref;
  std::string xml;
  std::map<std::string, InterfaceStats> stats;
};

// A domain whose description lists `nics` (<mac address>, <target dev>), with
// their counters. The uuid is derived from the name; the id is 1.
FakeDomain MakeDomain(const std::string& name, const std::vector<FakeNic>& nics);
// A domain with the description `xml` given verbatim and counters per device.
FakeDomain MakeDomainWithXML(const std::string& name, std::string xml,
                             std::map<std::string, InterfaceStats> stats);
// The description MakeDomain uses.
std::string DomainXML(const std::string& name, const std::vector<FakeNic>& nics);

// Encoders for replies a test builds itself.
std::vector<uint8_t> EncodeListAllDomainsRet(const std::vector<Domain>& domains);
std::vector<uint8_t> EncodeGetXMLDescRet(const std::string& xml);
std::vector<uint8_t> EncodeInterfaceStatsRet(const InterfaceStats& stats);
std::vector<uint8_t> EncodeAuthListRet(const std::vector<int32_t>& types);
// A whole packet: length word, header, payload.
std::vector<uint8_t> Packet(const Header& header, const std::vector<uint8_t>& payload = {});
// A successful reply packet to (proc, serial).
std::vector<uint8_t> ReplyPacket(int32_t proc, uint32_t serial, const std::vector<uint8_t>& ret = {});
// A keepalive PING, as the daemon sends it.
std::vector<uint8_t> KeepalivePing();
// An event (type MESSAGE of the remote program, serial 1) with this payload.
std::vector<uint8_t> EventPacket(int32_t proc, const std::vector<uint8_t>& payload = {});

class FakeDaemon {
 public:
  // Starts listening on <tmpdir>/libvirt-sock. Aborts the test binary if the
  // socket cannot be made (a broken test environment, not a test result).
  FakeDaemon();
  // Closes every connection and the listener and joins every thread.
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // The listening socket's path.
  const std::string& SocketPath() const { return path_; }
  // A new connection over a socketpair; returns the client's end.
  UniqueFd ConnectPair();

  // The model. Default: no domains, AUTH_LIST offers {none}.
  void SetDomains(std::vector<FakeDomain> domains);
  void SetAuthTypes(std::vector<int32_t> types);
  // Answers `proc` with `handler` instead of the model.
  void Handle(int32_t proc, Handler handler);
  // The model's answer to `call` (for handlers that change only some calls).
  // The model acts like a daemon: calls other than AUTH_* need CONNECT_OPEN
  // first; unknown procedures get "unknown procedure: <n>"; unknown domains
  // (by uuid) and devices get the daemon's errors.
  Reply ModelReply(const Call& call);

  // Sends bytes to every connected client now.
  void SendToAll(const std::vector<uint8_t>& bytes);
  // Closes every client connection now.
  void DropClients();

  // Calls received so far, all or for one procedure, in arrival order.
  std::vector<Call> Calls() const;
  std::vector<Call> CallsTo(int32_t proc) const;
  int CallCount(int32_t proc) const;
  // Waits until `n` calls to `proc` have arrived; false after `timeout`.
  bool WaitForCalls(int32_t proc, int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted so far (listener and pairs).
  int ConnectionCount() const;

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(Conn* conn);
  void StartConn(UniqueFd fd);
  // Sleeps for `d` unless the daemon stops first; false when stopping.
  bool Sleep(std::chrono::milliseconds d);

  std::string dir_;
  std::string path_;
  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd: readable once the daemon stops

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<FakeDomain> domains_;
  std::vector<int32_t> authTypes_{kAuthNone};
  std::map<int32_t, Handler> handlers_;
  std::vector<Call> calls_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::thread acceptor_;
};

}  // namespace quorle::libvirtrpc::testing
