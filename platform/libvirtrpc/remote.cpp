#include "platform/libvirtrpc/remote.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/libvirtrpc/protocol.h"

namespace quorle::libvirtrpc {

namespace {

using Clock = std::chrono::steady_clock;

// What a waiting call sees once its connection is gone.
constexpr const char* kInterrupted = "procedure interrupted while awaiting response";
constexpr const char* kLostConnection = "invalid argument";

// Both of a lost connection's errors are I/O failures to the caller.
errors::Error interrupted() { return errors::Error::New(errors::Kind::kIO, kInterrupted); }
errors::Error lostConnection() { return errors::Error::New(errors::Kind::kIO, kLostConnection); }

// The read buffer starts at this size, grows to the largest packet seen and
// shrinks back once a large packet has been handled.
constexpr size_t kInitialBuffer = 64 * 1024;
constexpr size_t kKeepBuffer = 1024 * 1024;

// The background reader takes the stream back after this long without
// calls. It looks again this often while calls come and go, which costs a
// wake-up each time: a few per gather, not one per call. A lost stream
// between gathers is noticed this much later, which nothing waits for.
constexpr auto kIdleHandback = std::chrono::milliseconds(100);

// A caller waiting for its reply sleeps in the read itself, one system call
// per wake-up instead of a poll and a read; the socket's receive timeout
// ends such a read after this long without data, so that the caller looks
// at its deadline again. Within the last stretch before the deadline it
// polls for exactly the time left. The slice only decides which of the two
// waits is used: no deadline depends on it.
constexpr auto kReadSlice = std::chrono::milliseconds(100);

std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// How long a call waited, in seconds to three digits ("0.25s", "44.5s").
std::string FormatWaited(Clock::duration d) {
  return errors::Sprintf("%.3gs", std::chrono::duration<double>(d).count());
}

}  // namespace

// ---------------------------------------------------------------------------
// UniqueFd and DialUnix

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Result<UniqueFd> DialUnix(const std::string& path, std::chrono::milliseconds timeout) {
  auto timedOut = [&] {
    return errors::Error::New(errors::Kind::kTimeout, "dial unix " + path + ": connect: i/o timeout");
  };
  auto fail = [&](const char* op, int err) {
    return errors::FromErrno(err, errors::Sprintf("dial unix %s: %s", path.c_str(), op));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return fail("connect", EINVAL);
  std::memcpy(addr.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail("socket", errno);

  // A non-blocking connect to a unix socket either completes at once, or
  // reports EAGAIN when the listener's backlog is full. Wait for room until
  // the deadline and try again.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      // Completion is signalled as writability; SO_ERROR holds the outcome.
      int n;
      pollfd p{fd.get(), POLLOUT, 0};
      do {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX)));
      } while (n < 0 && errno == EINTR);
      if (n == 0) return timedOut();
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (n < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr != 0) return fail("connect", soerr);
      break;
    }
    if (err != EAGAIN) return fail("connect", err);
    if (Clock::now() >= deadline) return timedOut();
    ::poll(nullptr, 0, 5);  // the backlog is full; the listener may accept soon
  }

  // No deadline on the stream from here on: the Connection's reads and
  // writes set their own limits (MSG_DONTWAIT and poll).
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return fail("fcntl", errno);
  return fd;
}

// ---------------------------------------------------------------------------
// Connection

// A call between its sending and the taking of its reply. It lives with the
// caller (on its stack, or in a Pending); whoever reads the stream reaches it
// through `pending` while holding `mu`, and decodes the reply straight into
// the caller's result.
struct PendingCall {
  using Decode = void (*)(xdr::Decoder& d, void* out);

  int32_t proc = 0;
  Decode decode = nullptr;  // null: the procedure returns nothing
  void* out = nullptr;
  bool done = false;  // guarded by mu
  errors::Error err;  // guarded by mu until done

  // Set when it is sent.
  uint32_t serial = 0;
  bool outstanding = false;  // in `pending` or answered, and counted in activeCalls (guarded by mu)
  Clock::time_point sent;
  Clock::time_point deadline;  // the earlier of the call limit and the caller's deadline
  bool byCaller = false;       // the deadline is the caller's, not the call limit
};

// Who reads the stream. One thread at a time holds the reading turn: a
// caller waiting for its reply reads for itself (so a reply wakes exactly the
// thread that waits for it, with no hand-over between threads), and when no
// call has been made for a short while the background reader takes the turn,
// so that events, keepalives and the end of the stream are noticed between
// calls as well.
struct Connection::Impl {
  enum class Reader { kNone, kCaller, kBackground };
  enum class Turn { kProgress, kTimeout, kEnded };

  Impl(UniqueFd stream, ConnectionOptions options) : fd(std::move(stream)), opts(options) {}

  // Sends one call and waits for its reply, which `decode` reads into `out`.
  // The call ends by `until` or after the call limit, whichever comes first.
  template <typename EncodeArgs>
  errors::Error Call(int32_t proc, EncodeArgs&& encodeArgs, PendingCall::Decode decode, void* out,
                     Deadline until = Deadline::max()) {
    PendingCall call;
    call.proc = proc;
    call.decode = decode;
    call.out = out;
    if (auto err = Begin(call, std::forward<EncodeArgs>(encodeArgs), until)) return err;
    return Await(call);
  }
  // Sends `call` (proc, decode and out set) without waiting for its reply.
  // `encodeArgs(xdr::Encoder&)` appends the arguments right behind the
  // header, so header and payload leave in one buffer and one write. An
  // error means the call is not outstanding.
  // `batchable`: queued instead when its thread holds a Batch.
  template <typename EncodeArgs>
  errors::Error Begin(PendingCall& call, EncodeArgs&& encodeArgs, Deadline until, bool batchable = false);
  // Waits for the reply to a call Begin sent, reading the stream when it is free.
  errors::Error Await(PendingCall& call);
  // Gives up a call Begin sent and nobody waits for: a reply still to come
  // finds nobody and is dropped. Does nothing for a call that is not outstanding.
  void Abandon(PendingCall& call);
  // Ends a call's time on the connection. REQUIRES: mu held.
  void EndCall(PendingCall& call);

  // Writes the whole packet, within the call's time limit.
  errors::Error Send(int32_t proc, const std::vector<uint8_t>& packet, Clock::time_point deadline, bool byCaller,
                     Clock::time_point start);

  // The background reader: reads while no call is being made.
  void BackgroundLoop();
  // One turn at the stream: waits up to `timeoutMs` (-1: no limit) for data,
  // or for a kick when `watchKick`, and handles what arrived.
  // REQUIRES: the reading turn held, mu not held.
  Turn ReadTurn(int timeoutMs, bool watchKick);
  // A waiting caller's turn at the stream: one read that sleeps until data
  // comes (at most kReadSlice), or, close to `deadline`, a poll for the time
  // left and then a read. REQUIRES: the reading turn held, mu not held.
  void CallerReadTurn(Clock::time_point deadline);
  // Reads what the stream has (sleeping in the read when `block`) and
  // handles every complete packet; false once the connection is lost.
  bool ReadAndDispatch(bool block = false);
  // Handles one complete packet; an error means the stream is unusable.
  errors::Error HandlePacket(const uint8_t* p, size_t len);
  // Marks the connection lost and fails every waiting call with `err`.
  void Lose(const errors::Error& err);
  // Wakes the background reader from its wait on the stream.
  void Kick();

  UniqueFd fd;
  UniqueFd kick;  // an eventfd the background reader watches beside the stream
  ConnectionOptions opts;

  std::mutex mu;  // guards everything down to writeMu
  std::condition_variable cv;      // a call completed, or the reading turn came free
  std::condition_variable idleCv;  // the background reader's sleep; notified only on stop
  bool lost = false;
  bool closed = false;  // Close has begun
  bool stopping = false;
  uint32_t nextSerial = 1;
  std::unordered_map<uint32_t, PendingCall*> pending;
  int activeCalls = 0;
  Clock::time_point lastCallEnd;
  Reader reader = Reader::kNone;
  bool kicked = false;  // a kick is on its way to the background reader

  std::mutex writeMu;  // one packet on the wire at a time
  std::vector<uint8_t> sendBuf;

  // A Batch's queue: only its thread touches these while it lives.
  std::atomic<std::thread::id> batchOwner{};
  std::vector<uint8_t> batchBuf;
  std::vector<uint8_t> batchPacket;
  std::vector<PendingCall*> batchCalls;
  // Writes the queued calls; a failure fails each of them with the error.
  void SendBatch();

  // Held by the thread that has the reading turn.
  std::vector<uint8_t> readBuf = std::vector<uint8_t>(kInitialBuffer);
  size_t have = 0;  // bytes of readBuf in use, from its start

  std::thread background;
};

Connection::Connection(UniqueFd stream, ConnectionOptions options)
    : impl_(std::make_unique<Impl>(std::move(stream), options)) {
  // A caller's read sleeps in the kernel (see kReadSlice): the stream must
  // block, with the slice as its receive timeout. Should either fail, the
  // reads still work, only with more wake-ups.
  const int fd = impl_->fd.get();
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) != 0) {
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  const timeval slice{0, std::chrono::duration_cast<std::chrono::microseconds>(kReadSlice).count()};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  impl_->kick = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  impl_->background = std::thread([impl = impl_.get()] { impl->BackgroundLoop(); });
}

Connection::~Connection() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->Kick();
  }
  impl_->idleCv.notify_all();
  // Shutting the socket down also ends any wait on it.
  ::shutdown(impl_->fd.get(), SHUT_RDWR);
  impl_->background.join();
}

bool Connection::Lost() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lost;
}

template <typename EncodeArgs>
errors::Error Connection::Impl::Begin(PendingCall& call, EncodeArgs&& encodeArgs, Deadline until, bool batchable) {
  const int32_t proc = call.proc;
  call.sent = Clock::now();
  if (until <= call.sent) {
    return errors::Error::New(errors::Kind::kTimeout, ProcName(proc) + " not sent: the deadline has passed");
  }
  const auto limit = opts.callTimeout.count() > 0 ? call.sent + opts.callTimeout : Clock::time_point::max();
  call.byCaller = until < limit;
  call.deadline = std::min(limit, until);

  {
    std::lock_guard lock(mu);
    if (lost) return lostConnection();
    call.serial = nextSerial++;
    pending.emplace(call.serial, &call);  // before sending: the reply may beat the write's return
    call.outstanding = true;
    ++activeCalls;
  }

  if (batchable && batchOwner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    BeginPacket(batchPacket, Header{kRemoteProgram, kRemoteProtocolVersion, proc, kTypeCall, call.serial, kStatusOk});
    xdr::Encoder e(batchPacket);
    encodeArgs(e);
    FinishPacket(batchPacket);
    batchBuf.insert(batchBuf.end(), batchPacket.begin(), batchPacket.end());
    batchCalls.push_back(&call);
    return {};
  }

  std::lock_guard lock(writeMu);
  BeginPacket(sendBuf, Header{kRemoteProgram, kRemoteProtocolVersion, proc, kTypeCall, call.serial, kStatusOk});
  xdr::Encoder e(sendBuf);
  encodeArgs(e);
  FinishPacket(sendBuf);
  if (auto err = Send(proc, sendBuf, call.deadline, call.byCaller, call.sent)) {
    // Part of the packet may be on the wire: the stream is out of step.
    {
      std::lock_guard lock2(mu);
      pending.erase(call.serial);
      EndCall(call);
    }
    Lose(interrupted());
    ::shutdown(fd.get(), SHUT_RDWR);
    return err;
  }
  return {};
}

void Connection::Impl::SendBatch() {
  if (batchCalls.empty()) return;
  // The batch leaves within the limit of its earliest call.
  const PendingCall* first = batchCalls.front();
  for (const PendingCall* c : batchCalls) {
    if (c->deadline < first->deadline) first = c;
  }
  errors::Error err;
  {
    std::lock_guard lock(writeMu);
    err = Send(first->proc, batchBuf, first->deadline, first->byCaller, first->sent);
  }
  if (err) {
    {
      std::lock_guard lock(mu);
      for (PendingCall* c : batchCalls) {
        if (c->done) continue;  // the stream was already lost
        pending.erase(c->serial);
        c->err = err;
        c->done = true;
      }
    }
    Lose(interrupted());
    ::shutdown(fd.get(), SHUT_RDWR);
  }
  batchBuf.clear();
  batchCalls.clear();
}

Connection::Batch::Batch(Connection& conn) : conn_(conn) {
  conn_.impl_->batchOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

Connection::Batch::~Batch() {
  conn_.impl_->batchOwner.store(std::thread::id(), std::memory_order_relaxed);
  conn_.impl_->SendBatch();
}

errors::Error Connection::Impl::Await(PendingCall& call) {
  std::unique_lock lock(mu);
  while (!call.done) {
    if (Clock::now() >= call.deadline) {
      pending.erase(call.serial);  // a late reply finds nobody and is dropped
      EndCall(call);
      if (call.byCaller) {
        return errors::Error::New(errors::Kind::kTimeout,
                                  errors::Sprintf("no reply to %s by the deadline, after %s",
                                                  ProcName(call.proc).c_str(),
                                                  FormatWaited(Clock::now() - call.sent).c_str()));
      }
      return errors::Error::New(errors::Kind::kTimeout,
                                errors::Sprintf("no reply to %s within %s", ProcName(call.proc).c_str(),
                                                FormatDuration(opts.callTimeout).c_str()));
    }
    if (reader == Reader::kNone) {
      reader = Reader::kCaller;
      lock.unlock();
      CallerReadTurn(call.deadline);
      lock.lock();
      reader = Reader::kNone;
      cv.notify_all();  // another caller may want the turn
      continue;
    }
    if (reader == Reader::kBackground && !kicked) Kick();
    if (call.deadline == Clock::time_point::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, call.deadline);
    }
  }
  EndCall(call);
  return std::move(call.err);
}

void Connection::Impl::Abandon(PendingCall& call) {
  std::lock_guard lock(mu);
  if (!call.outstanding) return;
  if (!call.done) pending.erase(call.serial);
  EndCall(call);
}

void Connection::Impl::EndCall(PendingCall& call) {
  if (!call.outstanding) return;
  call.outstanding = false;
  --activeCalls;
  lastCallEnd = Clock::now();
}

void Connection::Impl::Kick() {
  kicked = true;
  uint64_t one = 1;
  (void)!::write(kick.get(), &one, sizeof one);
}

errors::Error Connection::Impl::Send(int32_t proc, const std::vector<uint8_t>& packet, Clock::time_point deadline,
                                     bool byCaller, Clock::time_point start) {
  const uint8_t* p = packet.data();
  size_t left = packet.size();
  while (left > 0) {
    ssize_t n = ::send(fd.get(), p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      // The daemon is not reading: wait for room, within the call's limit.
      int waitMs = -1;
      if (deadline != Clock::time_point::max()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (ms <= 0) {
          if (byCaller) {
            return errors::Error::New(errors::Kind::kTimeout,
                                      errors::Sprintf("could not send %s by the deadline, after %s",
                                                      ProcName(proc).c_str(),
                                                      FormatWaited(Clock::now() - start).c_str()));
          }
          return errors::Error::New(errors::Kind::kTimeout,
                                    errors::Sprintf("could not send %s within %s", ProcName(proc).c_str(),
                                                    FormatDuration(opts.callTimeout).c_str()));
        }
        waitMs = static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
      }
      pollfd pfd{fd.get(), POLLOUT, 0};
      ::poll(&pfd, 1, waitMs);
      continue;
    }
    if (n == 0 || err == EPIPE || err == ECONNRESET || err == ENOTCONN) {
      // The daemon closed the stream before this call: the call comes after
      // the loss, and fails as every later call does.
      return lostConnection();
    }
    return errors::FromErrno(err, "send " + ProcName(proc));
  }
  return {};
}

void Connection::Impl::Lose(const errors::Error& err) {
  std::lock_guard lock(mu);
  lost = true;
  for (auto& [serial, call] : pending) {
    call->err = err;
    call->done = true;
  }
  pending.clear();
  cv.notify_all();
}

void Connection::Impl::BackgroundLoop() {
  std::unique_lock lock(mu);
  while (!stopping && !lost) {
    // Leave the stream to the callers while calls come and go; a timed sleep
    // rather than a signal per call keeps the calls free of extra wake-ups.
    if (reader != Reader::kNone || activeCalls > 0 || Clock::now() - lastCallEnd < kIdleHandback) {
      idleCv.wait_for(lock, kIdleHandback);
      continue;
    }
    reader = Reader::kBackground;
    lock.unlock();
    ReadTurn(-1, true);
    lock.lock();
    reader = Reader::kNone;
    kicked = false;
    cv.notify_all();  // a caller may be waiting for the turn
  }
}

void Connection::Impl::CallerReadTurn(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (deadline == Clock::time_point::max() || deadline - now > kReadSlice) {
    ReadAndDispatch(true);
    return;
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  ReadTurn(static_cast<int>(std::max<int64_t>(left, 0)), false);
}

Connection::Impl::Turn Connection::Impl::ReadTurn(int timeoutMs, bool watchKick) {
  pollfd p[2] = {{fd.get(), POLLIN, 0}, {kick.get(), POLLIN, 0}};
  int n = ::poll(p, watchKick ? 2 : 1, timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return Turn::kProgress;
    Lose(interrupted());
    return Turn::kEnded;
  }
  if (n == 0) return Turn::kTimeout;
  if (watchKick && p[1].revents != 0) {
    uint64_t count;
    (void)!::read(kick.get(), &count, sizeof count);
  }
  if (p[0].revents != 0 && !ReadAndDispatch()) return Turn::kEnded;
  return Turn::kProgress;
}

bool Connection::Impl::ReadAndDispatch(bool block) {
  ssize_t n = ::recv(fd.get(), readBuf.data() + have, readBuf.size() - have, block ? 0 : MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) {
    // End of stream, a reset, or our own shutdown. A packet cut short by the
    // end of the stream is lost with the connection.
    Lose(interrupted());
    return false;
  }
  have += static_cast<size_t>(n);

  // Handle every complete packet in the buffer.
  PacketScan scan = ScanPackets(readBuf.data(), have, [this](const uint8_t* p, size_t len) {
    return HandlePacket(p, len);
  });
  if (scan.err) {
    Lose(errors::Error::New(errors::Kind::kProtocol, "malformed reply from daemon: " + scan.err.message()));
    ::shutdown(fd.get(), SHUT_RDWR);
    return false;
  }
  // Keep the unfinished rest at the start of the buffer, and make room for
  // the whole of it; after a large packet, give the memory back.
  if (scan.consumed > 0) {
    std::memmove(readBuf.data(), readBuf.data() + scan.consumed, have - scan.consumed);
    have -= scan.consumed;
  }
  if (scan.need > readBuf.size()) {
    readBuf.resize(scan.need);
  } else if (have == 0 && readBuf.size() > kKeepBuffer) {
    std::vector<uint8_t>(kInitialBuffer).swap(readBuf);
  }
  return true;
}

errors::Error Connection::Impl::HandlePacket(const uint8_t* p, size_t len) {
  const Header h = DecodeHeader(p + kLengthWordSize);
  auto isReply = IsReply(h);
  if (!isReply.ok()) return isReply.error();
  if (!isReply.value()) return {};  // keepalive pings, events and stream data are not ours to answer

  std::lock_guard lock(mu);
  auto it = pending.find(h.serial);
  if (it == pending.end()) return {};  // nobody waits for it any more
  PendingCall* call = it->second;
  if (call->proc != h.proc) {
    return errors::Errorf("reply to serial %u is for %s, want %s", h.serial, ProcName(h.proc).c_str(),
                          ProcName(call->proc).c_str());
  }

  errors::Error result;
  auto decodeRet = [call](xdr::Decoder& d) {
    if (call->decode != nullptr) call->decode(d, call->out);
  };
  if (auto err = DecodeReplyPayload(h, p + kMinPacketLength, len - kMinPacketLength, decodeRet, &result)) return err;
  pending.erase(it);
  call->err = std::move(result);
  call->done = true;
  cv.notify_all();
  return {};
}

// ---------------------------------------------------------------------------
// Procedures

errors::Result<std::vector<int32_t>> Connection::AuthList() {
  std::vector<int32_t> types;
  auto err = impl_->Call(
      kProcAuthList, [](xdr::Encoder&) {},
      [](xdr::Decoder& d, void* out) { *static_cast<std::vector<int32_t>*>(out) = DecodeAuthListRet(d); }, &types);
  if (err) return err;
  return types;
}

errors::Error Connection::AuthPolkit() {
  // The daemon's "complete" flag is not needed: a successful reply is success.
  int32_t complete = 0;
  return impl_->Call(
      kProcAuthPolkit, [](xdr::Encoder&) {}, [](xdr::Decoder& d, void* out) { *static_cast<int32_t*>(out) = DecodeAuthPolkitRet(d); },
      &complete);
}

errors::Error Connection::ConnectOpen(const std::optional<std::string>& name, uint32_t flags) {
  return impl_->Call(
      kProcConnectOpen, [&](xdr::Encoder& e) { EncodeConnectOpenArgs(e, name, flags); }, nullptr, nullptr);
}

errors::Result<std::vector<Domain>> Connection::ConnectListAllDomains(int32_t needResults, uint32_t flags,
                                                                      Deadline deadline) {
  std::vector<Domain> domains;
  auto err = impl_->Call(
      kProcConnectListAllDomains, [&](xdr::Encoder& e) { EncodeListAllDomainsArgs(e, needResults, flags); },
      [](xdr::Decoder& d, void* out) { *static_cast<std::vector<Domain>*>(out) = DecodeListAllDomainsRet(d); },
      &domains, deadline);
  if (err) return err;
  return domains;
}

errors::Result<std::string> Connection::DomainGetXMLDesc(const Domain& dom, uint32_t flags, Deadline deadline) {
  std::string xml;
  auto err = impl_->Call(
      kProcDomainGetXMLDesc, [&](xdr::Encoder& e) { EncodeGetXMLDescArgs(e, dom, flags); },
      [](xdr::Decoder& d, void* out) { *static_cast<std::string*>(out) = DecodeGetXMLDescRet(d); }, &xml, deadline);
  if (err) return err;
  return xml;
}

errors::Result<InterfaceStats> Connection::DomainInterfaceStats(const Domain& dom, const std::string& path,
                                                               Deadline deadline) {
  InterfaceStats stats;
  auto err = impl_->Call(
      kProcDomainInterfaceStats, [&](xdr::Encoder& e) { EncodeInterfaceStatsArgs(e, dom, path); },
      [](xdr::Decoder& d, void* out) { *static_cast<InterfaceStats*>(out) = DecodeInterfaceStatsRet(d); }, &stats,
      deadline);
  if (err) return err;
  return stats;
}

// ---------------------------------------------------------------------------
// Calls sent ahead

template <typename T>
struct Pending<T>::State {
  Connection::Impl* impl = nullptr;
  PendingCall call;
  T value{};
  errors::Error unsent;  // the call never went out: Wait returns this
};

template <typename T>
Pending<T>::Pending() = default;

template <typename T>
Pending<T>::Pending(Pending&&) noexcept = default;

template <typename T>
Pending<T>& Pending<T>::operator=(Pending&& o) noexcept {
  if (this != &o) {
    if (state_ && state_->call.outstanding) state_->impl->Abandon(state_->call);
    state_ = std::move(o.state_);
  }
  return *this;
}

template <typename T>
Pending<T>::~Pending() {
  if (state_) state_->impl->Abandon(state_->call);
}

template <typename T>
errors::Result<T> Pending<T>::Wait() {
  std::unique_ptr<State> st = std::move(state_);
  if (st->unsent) return std::move(st->unsent);
  if (auto err = st->impl->Await(st->call)) return err;
  return std::move(st->value);
}

template class Pending<std::string>;
template class Pending<InterfaceStats>;

Pending<std::string> Connection::StartDomainGetXMLDesc(const Domain& dom, uint32_t flags, Deadline deadline) {
  Pending<std::string> p;
  p.state_ = std::make_unique<Pending<std::string>::State>();
  auto& st = *p.state_;
  st.impl = impl_.get();
  st.call.proc = kProcDomainGetXMLDesc;
  st.call.decode = [](xdr::Decoder& d, void* out) { *static_cast<std::string*>(out) = DecodeGetXMLDescRet(d); };
  st.call.out = &st.value;
  st.unsent = impl_->Begin(st.call, [&](xdr::Encoder& e) { EncodeGetXMLDescArgs(e, dom, flags); }, deadline, true);
  return p;
}

Pending<InterfaceStats> Connection::StartDomainInterfaceStats(const Domain& dom, const std::string& path,
                                                              Deadline deadline) {
  Pending<InterfaceStats> p;
  p.state_ = std::make_unique<Pending<InterfaceStats>::State>();
  auto& st = *p.state_;
  st.impl = impl_.get();
  st.call.proc = kProcDomainInterfaceStats;
  st.call.decode = [](xdr::Decoder& d, void* out) {
    *static_cast<InterfaceStats*>(out) = DecodeInterfaceStatsRet(d);
  };
  st.call.out = &st.value;
  st.unsent = impl_->Begin(st.call, [&](xdr::Encoder& e) { EncodeInterfaceStatsArgs(e, dom, path); }, deadline, true);
  return p;
}

errors::Error Connection::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return {};
    impl_->closed = true;
  }
  errors::Error err;
  if (!Lost()) {
    const auto deadline = Clock::now() + std::max(impl_->opts.closeTimeout, std::chrono::milliseconds(1));
    err = impl_->Call(kProcConnectClose, [](xdr::Encoder&) {}, nullptr, nullptr, deadline);
    if (!err) {
      // The daemon closes its end after the reply. Shutting ours first would
      // make it read an unexpected end of stream, which it logs as an error:
      // wait until the reader has seen the end (within the same limit).
      // Read for it here rather than wait for the background reader, which
      // takes the stream only after kIdleHandback.
      std::unique_lock lock(impl_->mu);
      while (!impl_->lost && Clock::now() < deadline) {
        if (impl_->reader != Impl::Reader::kNone) {
          impl_->cv.wait_until(lock, deadline);
          continue;
        }
        impl_->reader = Impl::Reader::kCaller;
        lock.unlock();
        impl_->CallerReadTurn(deadline);
        lock.lock();
        impl_->reader = Impl::Reader::kNone;
        impl_->cv.notify_all();
      }
    }
  }
  // Ours is shut here in any case.
  impl_->Lose(interrupted());
  ::shutdown(impl_->fd.get(), SHUT_RDWR);
  return err;
}

}  // namespace quorle::libvirtrpc
