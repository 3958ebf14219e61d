/*
 * Plays the daemon's side of the RPC stream for tests, over a Unix socket in a temporary directory
 * or one end of a socket pair. An accept thread hands each connection to its own Serve thread,
 * which reads packets, records each call, and answers from a registered handler or, without one,
 * from ModelReply's small model of domains. A Reply only describes an answer; Serve adds the
 * header, delays, reorders and sends it. The mutex mu_ guards the shared model, handlers, call log
 * and connection list, while cv_ announces new calls, new connections and shutdown. The free
 * functions build domains, return values and whole packets.
 */
#include "platform/libvirtrpc/testing/fake_daemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorle::libvirtrpc::testing {

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "FakeDaemon: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// A daemon-shaped error body: level ERROR, the message also as str2.
RemoteError MakeError(int32_t code, std::optional<std::string> message, int32_t domain) {
  RemoteError e;
  e.code = code;
  e.domain = domain;
  e.level = 2;
  if (message) {
    e.str1 = "%s";
    // Copied rather than moved, because the same text is moved into e.message just below. Without
    // a message, str1 and str2 stay unset too.
    e.str2 = message;
  }
  e.message = std::move(message);
  e.int1 = -1;
  e.int2 = -1;
  return e;
}

std::string UuidText(const std::array<uint8_t, 16>& u) {
  // 32 hex digits, 4 hyphens and the terminating NUL make 37.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return buf;
}

// Decodes the arguments of the procedures the exporter calls into `call`.
void DecodeArgs(Call& call) {
  // The decoder consumes the arguments in order, so the reads in each case must follow the wire
  // order. A procedure without a case keeps only its raw args.
  xdr::Decoder d(call.args.data(), call.args.size());
  switch (call.proc) {
    case kProcConnectOpen:
      call.name = d.OptionalString(kRemoteStringMax, "name");
      call.flags = d.Uint32();
      break;
    case kProcConnectListAllDomains:
      call.needResults = d.Int32();
      call.flags = d.Uint32();
      break;
    case kProcDomainGetXMLDesc:
      call.domain = DecodeDomain(d);
      call.flags = d.Uint32();
      break;
    case kProcDomainInterfaceStats:
      call.domain = DecodeDomain(d);
      call.path = d.String(kRemoteStringMax, "path");
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Reply

Reply Reply::Ok(std::vector<uint8_t> ret) {
  // The payload is just the encoded return value; Serve wraps it in a header once the call's
  // procedure and serial are known.
  Reply r;
  r.kind_ = Kind::kOk;
  r.payload_ = std::move(ret);
  return r;
}

Reply Reply::Error(int32_t code, std::optional<std::string> message, int32_t domain) {
  return ErrorBody(MakeError(code, std::move(message), domain));
}

Reply Reply::ErrorBody(RemoteError body) {
  Reply r;
  r.kind_ = Kind::kError;
  r.error_ = std::move(body);
  return r;
}

Reply Reply::Hang() {
  // Serve writes only the Before bytes and goes on reading, so this call stays unanswered while
  // later ones are still served.
  Reply r;
  r.kind_ = Kind::kHang;
  return r;
}

Reply Reply::Drop() {
  // Serve writes the Before bytes, then shuts the socket down and ends that connection.
  Reply r;
  r.kind_ = Kind::kDrop;
  return r;
}

Reply Reply::Raw(std::vector<uint8_t> bytes) {
  // The bytes go out exactly as given, with no length word or header added, so a well-formed reply
  // must already carry the call's serial.
  Reply r;
  r.kind_ = Kind::kRaw;
  r.payload_ = std::move(bytes);
  return r;
}

Reply& Reply::After(std::chrono::milliseconds delay) {
  // The wait happens on the connection's Serve thread after the handler has run, so it also holds
  // up later calls on that connection, but not on others.
  delay_ = delay;
  return *this;
}

Reply& Reply::Behind(int later) {
  behind_ = later;
  return *this;
}

Reply& Reply::Before(std::vector<uint8_t> bytes) {
  // Repeated calls accumulate in order. The bytes share one buffer with the reply, so they are
  // held back with it under Behind.
  before_.insert(before_.end(), bytes.begin(), bytes.end());
  return *this;
}

// ---------------------------------------------------------------------------
// Builders

std::string DomainXML(const std::string& name, const std::vector<FakeNic>& nics) {
  // The strings are inserted without escaping, so callers pass text that is already valid inside
  // XML.
  std::string xml = "<domain type='kvm' id='1'>\n  <name>" + name + "</name>\n  <memory unit='KiB'>1048576</memory>\n";
  xml += "  <devices>\n    <emulator>/usr/bin/qemu-system-x86_64</emulator>\n";
  for (const auto& nic : nics) {
    xml += "    <interface type='bridge'>\n      <mac address='" + nic.mac + "'/>\n";
    xml += "      <source bridge='br0'/>\n      <target dev='" + nic.device + "'/>\n";
    xml += "      <model type='virtio'/>\n    </interface>\n";
  }
  xml += "  </devices>\n</domain>\n";
  return xml;
}

FakeDomain MakeDomainWithXML(const std::string& name, std::string xml,
                             std::map<std::string, InterfaceStats> stats) {
  FakeDomain d;
  d.ref.name = name;
  d.ref.id = 1;
  // A stable uuid from the name (FNV-1a, spread over 16 bytes).
  uint64_t h = 1469598103934665603ull;
  // The uuid depends on the name alone, so two domains with the same name share it, and a lookup
  // by uuid finds the first of them.
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  for (size_t i = 0; i < d.ref.uuid.size(); ++i) {
    h = (h ^ i) * 1099511628211ull;
    d.ref.uuid[i] = static_cast<uint8_t>(h >> 56);
  }
  d.xml = std::move(xml);
  d.stats = std::move(stats);
  return d;
}

FakeDomain MakeDomain(const std::string& name, const std::vector<FakeNic>& nics) {
  std::map<std::string, InterfaceStats> stats;
  // The same list feeds the XML and the counters, so each target dev in the XML has a stats entry.
  // If a device is listed twice, the later counters win.
  for (const auto& nic : nics) stats[nic.device] = nic.stats;
  return MakeDomainWithXML(name, DomainXML(name, nics), std::move(stats));
}

std::vector<uint8_t> EncodeListAllDomainsRet(const std::vector<Domain>& domains) {
  std::vector<uint8_t> out;
  xdr::Encoder e(out);
  e.Uint32(static_cast<uint32_t>(domains.size()));
  for (const auto& d : domains) EncodeDomain(e, d);
  // The count is written twice: first as the length of the array, last as a separate total.
  // ModelReply relies on the total being the final four bytes.
  e.Uint32(static_cast<uint32_t>(domains.size()));
  return out;
}

std::vector<uint8_t> EncodeGetXMLDescRet(const std::string& xml) {
  std::vector<uint8_t> out;
  xdr::Encoder(out).String(xml);
  return out;
}

std::vector<uint8_t> EncodeInterfaceStatsRet(const InterfaceStats& s) {
  std::vector<uint8_t> out;
  xdr::Encoder e(out);
  // The order of this list is the wire order, so it must not be rearranged.
  for (int64_t v : {s.rx_bytes, s.rx_packets, s.rx_errs, s.rx_drop, s.tx_bytes, s.tx_packets, s.tx_errs, s.tx_drop}) {
    e.Int64(v);
  }
  return out;
}

std::vector<uint8_t> EncodeAuthListRet(const std::vector<int32_t>& types) {
  std::vector<uint8_t> out;
  xdr::Encoder e(out);
  e.Uint32(static_cast<uint32_t>(types.size()));
  for (int32_t t : types) e.Int32(t);
  return out;
}

std::vector<uint8_t> Packet(const Header& header, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  // The length covers the payload as well, so FinishPacket must come after the payload is
  // appended.
  BeginPacket(out, header);
  out.insert(out.end(), payload.begin(), payload.end());
  FinishPacket(out);
  return out;
}

std::vector<uint8_t> ReplyPacket(int32_t proc, uint32_t serial, const std::vector<uint8_t>& ret) {
  return Packet(Header{kRemoteProgram, kRemoteProtocolVersion, proc, kTypeReply, serial, kStatusOk}, ret);
}

std::vector<uint8_t> KeepalivePing() {
  return Packet(Header{kKeepaliveProgram, kKeepaliveVersion, kKeepalivePing, kTypeMessage, 0, kStatusOk});
}

std::vector<uint8_t> EventPacket(int32_t proc, const std::vector<uint8_t>& payload) {
  // The message type, not the serial, marks this as something other than the answer to a call.
  return Packet(Header{kRemoteProgram, kRemoteProtocolVersion, proc, kTypeMessage, 1, kStatusOk}, payload);
}

// ---------------------------------------------------------------------------
// FakeDaemon

struct FakeDaemon::Conn {
  int id = 0;
  UniqueFd fd;
  // Serve and SendToAll can write to one connection from different threads; holding this for a
  // whole buffer keeps their packets from interleaving.
  std::mutex writeMu;
  bool opened = false;  // CONNECT_OPEN succeeded (guarded by the daemon's mu_)
  std::thread thread;

  void Write(const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(writeMu);
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      // A send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of a SIGPIPE that would kill the test.
      ssize_t n = ::send(fd.get(), p, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the client is gone
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

FakeDaemon::FakeDaemon() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorle-fake-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so dir_ can be taken from tmpl only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  dir_ = tmpl;
  path_ = dir_ + "/libvirt-sock";

  // Written once, by the destructor, and never read back, so it stays readable and wakes every
  // polling thread, not just the first.
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) Die("eventfd");
  listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) Die("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An exact fit is refused too, because the zeroed addr must keep a NUL after the copied path.
  if (path_.size() >= sizeof addr.sun_path) Die("socket path too long");
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(listener_.get(), 16) != 0) Die("listen");
  // Started last, since the loop uses listener_ and wake_ at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeDaemon::~FakeDaemon() {
  {
    // Setting the flag under the lock means a thread in Sleep cannot check it, miss the notify and
    // then wait out its full delay.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  acceptor_.join();
  // No new connections can start now; the list is stable.
  for (auto& c : conns_) {
    ::shutdown(c->fd.get(), SHUT_RDWR);
    // Joined without holding mu_, because a Serve thread may need that lock to finish its current
    // call.
    c->thread.join();
  }
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

void FakeDaemon::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    // A failed accept is ignored and the loop polls again.
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) StartConn(std::move(fd));
  }
}

UniqueFd FakeDaemon::ConnectPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) Die("socketpair");
  // The daemon's end is served just like an accepted socket; the caller owns the other end and
  // needs no socket path.
  StartConn(UniqueFd(sv[1]));
  return UniqueFd(sv[0]);
}

void FakeDaemon::StartConn(UniqueFd fd) {
  std::lock_guard lock(mu_);
  if (stopping_) return;  // fd closes: the client sees the end of the stream
  auto conn = std::make_unique<Conn>();
  // Connections are never removed from conns_ while the daemon runs, so ids start at 1 and are not
  // reused.
  conn->id = static_cast<int>(conns_.size()) + 1;
  conn->fd = std::move(fd);
  Conn* c = conn.get();
  // The list holds pointers, so c stays valid for the Serve thread when the vector grows.
  conns_.push_back(std::move(conn));
  c->thread = std::thread([this, c] { Serve(c); });
  cv_.notify_all();
}

bool FakeDaemon::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // True when the full delay has passed, false as soon as the daemon is stopping.
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void FakeDaemon::Serve(Conn* conn) {
  // Reads exactly n bytes; false at the end of the stream or when stopping.
  auto readFull = [&](uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf[2] = {{conn->fd.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(pf, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // Checked before the socket, so stopping wins even when more data is waiting.
      if (pf[1].revents != 0) return false;
      ssize_t got = ::recv(conn->fd.get(), p, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  };

  // Replies held back (Reply::Behind): how many later replies each still
  // waits for, and its bytes.
  std::vector<std::pair<int, std::vector<uint8_t>>> held;
  // Sends a reply, then every held reply it was the last one to wait for.
  auto emit = [&](std::vector<uint8_t> bytes, int behind) {
    if (behind > 0) {
      held.emplace_back(behind, std::move(bytes));
      return;
    }
    // A released reply counts as a later reply for those still held, so it joins this work list.
    // With A held behind 2 and B behind 1, sending C brings A to 1 and releases B; writing B then
    // releases A, giving C, B, A.
    std::vector<std::vector<uint8_t>> out{std::move(bytes)};
    for (size_t i = 0; i < out.size(); ++i) {
      conn->Write(out[i]);
      for (auto it = held.begin(); it != held.end();) {
        if (--it->first == 0) {
          out.push_back(std::move(it->second));
          it = held.erase(it);
        } else {
          ++it;
        }
      }
    }
  };

  std::vector<uint8_t> packet;
  for (;;) {
    uint8_t word[4];
    if (!readFull(word, 4)) break;
    uint32_t len = LoadWord(word);
    if (CheckPacketLength(len)) break;  // a real daemon closes the connection too
    // The length word counts its own four bytes: a length of 32 leaves 28 to read.
    packet.resize(len - 4);
    if (!readFull(packet.data(), packet.size())) break;
    Header h = DecodeHeader(packet.data());
    if (h.type != kTypeCall) continue;  // e.g. a keepalive PONG

    Call call;
    call.connection = conn->id;
    call.proc = h.proc;
    call.serial = h.serial;
    call.args.assign(packet.begin() + kHeaderSize, packet.end());
    DecodeArgs(call);
    Handler handler;
    {
      std::lock_guard lock(mu_);
      // Logged before the reply is made, so WaitForCalls sees a call even if its answer is delayed
      // or never comes.
      calls_.push_back(call);
      auto it = handlers_.find(h.proc);
      // Copied so that it runs after mu_ is released. A handler may then use the daemon's own
      // methods, and ModelReply can take the lock itself.
      if (it != handlers_.end()) handler = it->second;
    }
    cv_.notify_all();

    Reply reply = handler ? handler(call) : ModelReply(call);
    if (reply.delay_.count() > 0 && !Sleep(reply.delay_)) break;
    std::vector<uint8_t> bytes = std::move(reply.before_);
    auto append = [&bytes](const std::vector<uint8_t>& more) { bytes.insert(bytes.end(), more.begin(), more.end()); };
    switch (reply.kind_) {
      case Reply::Kind::kOk:
        append(ReplyPacket(h.proc, h.serial, reply.payload_));
        emit(std::move(bytes), reply.behind_);
        if (h.proc == kProcConnectClose) {
          // As the daemon does: the session is over once the close is answered.
          ::shutdown(conn->fd.get(), SHUT_RDWR);
          return;
        }
        break;
      case Reply::Kind::kError: {
        std::vector<uint8_t> body;
        xdr::Encoder e(body);
        EncodeErrorBody(e, reply.error_);
        append(Packet(Header{kRemoteProgram, kRemoteProtocolVersion, h.proc, kTypeReply, h.serial, kStatusError},
                      body));
        emit(std::move(bytes), reply.behind_);
        break;
      }
      case Reply::Kind::kRaw:
        append(reply.payload_);
        emit(std::move(bytes), reply.behind_);
        break;
      case Reply::Kind::kHang:
        // This bypasses emit, so a hung call does not count towards releasing held replies.
        if (!bytes.empty()) conn->Write(bytes);
        break;
      case Reply::Kind::kDrop:
        if (!bytes.empty()) conn->Write(bytes);
        ::shutdown(conn->fd.get(), SHUT_RDWR);
        // Replies still held back are discarded with the connection.
        return;
    }
  }
  ::shutdown(conn->fd.get(), SHUT_RDWR);
}

Reply FakeDaemon::ModelReply(const Call& call) {
  std::lock_guard lock(mu_);
  Conn* conn = nullptr;
  for (auto& c : conns_) {
    if (c->id == call.connection) conn = c.get();
  }
  const bool opened = conn != nullptr && conn->opened;
  auto findDomain = [&]() -> const FakeDomain* {
    for (const auto& d : domains_) {
      // Only the uuid is compared; the name and id in the call play no part.
      if (call.domain && d.ref.uuid == call.domain->uuid) return &d;
    }
    return nullptr;
  };
  // Dereferences call.domain, so it is used only in the cases whose arguments carry a domain.
  auto noDomain = [&] {
    return Reply::Error(42,
                        "Domain not found: no domain with matching uuid '" + UuidText(call.domain->uuid) + "' (" +
                            call.domain->name + ")",
                        12);
  };
  auto notOpen = [] { return Reply::Error(1, "internal error: hypervisor connection not open", 7); };

  switch (call.proc) {
    case kProcAuthList:
      return Reply::Ok(EncodeAuthListRet(authTypes_));
    case kProcAuthPolkit: {
      std::vector<uint8_t> ret;
      xdr::Encoder(ret).Int32(1);
      return Reply::Ok(ret);
    }
    case kProcConnectOpen:
      if (!call.name) return Reply::Error(1, "internal error: connection not open", 7);
      if (opened) return Reply::Error(1, "internal error: connection already open", 7);
      // Remembered per connection; the list, XML and stats cases below refuse until it is set.
      if (conn != nullptr) conn->opened = true;
      return Reply::Ok();
    case kProcConnectClose:
      return Reply::Ok();
    case kProcConnectListAllDomains: {
      if (!opened) return notOpen();
      std::vector<Domain> refs;
      if (call.needResults != 0) {
        for (const auto& d : domains_) refs.push_back(d.ref);
      }
      auto ret = EncodeListAllDomainsRet(refs);
      // The total reports every domain even when the caller asked for no results. With two domains
      // and needResults 0, the encoded words 0, 0 become 0, 2.
      xdr::Encoder(ret).PatchUint32(ret.size() - 4, static_cast<uint32_t>(domains_.size()));
      return Reply::Ok(std::move(ret));
    }
    case kProcDomainGetXMLDesc: {
      if (!opened) return notOpen();
      const FakeDomain* d = findDomain();
      if (d == nullptr) return noDomain();
      return Reply::Ok(EncodeGetXMLDescRet(d->xml));
    }
    case kProcDomainInterfaceStats: {
      if (!opened) return notOpen();
      const FakeDomain* d = findDomain();
      if (d == nullptr) return noDomain();
      auto it = d->stats.find(call.path);
      if (it == d->stats.end()) {
        return Reply::Error(8, "invalid argument: '" + call.path + "' is not a known interface", 20);
      }
      return Reply::Ok(EncodeInterfaceStatsRet(it->second));
    }
  }
  // Reached for any procedure without a case above.
  return Reply::Error(39, "unknown procedure: " + std::to_string(call.proc), 7);
}

void FakeDaemon::SetDomains(std::vector<FakeDomain> domains) {
  std::lock_guard lock(mu_);
  domains_ = std::move(domains);
}

void FakeDaemon::SetAuthTypes(std::vector<int32_t> types) {
  std::lock_guard lock(mu_);
  authTypes_ = std::move(types);
}

void FakeDaemon::Handle(int32_t proc, Handler handler) {
  std::lock_guard lock(mu_);
  // Replaces any earlier handler and bypasses the model entirely. A handler for CONNECT_OPEN
  // therefore leaves the connection unopened in the model, and later modelled domain calls get the
  // not-open error.
  handlers_[proc] = std::move(handler);
}

void FakeDaemon::SendToAll(const std::vector<uint8_t>& bytes) {
  std::vector<Conn*> conns;
  {
    std::lock_guard lock(mu_);
    // Only the pointers are gathered under mu_, so a send that blocks on a slow client does not
    // stall the rest of the daemon.
    for (auto& c : conns_) conns.push_back(c.get());
  }
  for (Conn* c : conns) c->Write(bytes);
}

void FakeDaemon::DropClients() {
  std::lock_guard lock(mu_);
  // Only shuts the sockets down: each Serve thread then sees the end of its stream and finishes,
  // while the entries stay in conns_.
  for (auto& c : conns_) ::shutdown(c->fd.get(), SHUT_RDWR);
}

std::vector<Call> FakeDaemon::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> FakeDaemon::CallsTo(int32_t proc) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.proc == proc) out.push_back(c);
  }
  return out;
}

int FakeDaemon::CallCount(int32_t proc) const { return static_cast<int>(CallsTo(proc).size()); }

bool FakeDaemon::WaitForCalls(int32_t proc, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts calls since the daemon started, not since this wait began, so it returns true at once
  // if n were already logged. False means the timeout passed first.
  return cv_.wait_for(lock, timeout, [&] {
    int count = 0;
    for (const auto& c : calls_) count += c.proc == proc ? 1 : 0;
    return count >= n;
  });
}

int FakeDaemon::ConnectionCount() const {
  std::lock_guard lock(mu_);
  // Includes connections that have already ended, so a reconnecting client raises the count.
  return static_cast<int>(conns_.size());
}

}  // namespace quorle::libvirtrpc::testing

namespace quorle::libvirtrpc {

// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// InterfaceStats.
void PrintTo(const InterfaceStats& s, std::ostream* os) {
  *os << "{rx_bytes " << s.rx_bytes << ", rx_packets " << s.rx_packets << ", rx_errs " << s.rx_errs << ", rx_drop "
      << s.rx_drop << ", tx_bytes " << s.tx_bytes << ", tx_packets " << s.tx_packets << ", tx_errs " << s.tx_errs
      << ", tx_drop " << s.tx_drop << "}";
}

}  // namespace quorle::libvirtrpc
