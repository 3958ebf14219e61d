// A client of the libvirt remote protocol (program 0x20008086, version 1)
// over an already connected stream: framing, XDR, and the few procedures a
// read-only reader of domains and their interface counters needs.
//
// Replies are matched to waiting calls by serial, so they may come in any
// order; a reply nobody waits for any more is dropped, and MESSAGE packets
// (keepalive, events) are ignored. A caller waiting for its reply reads the
// stream itself, so a reply wakes only the thread that waits for it; when no
// call has been made for a short while, the one background reader of the
// Connection reads instead, and so notices a lost connection between calls.
// Once the stream is lost (closed by the peer, or a malformed packet), a call
// waiting at that moment fails with "procedure interrupted while awaiting
// response" and every later call fails at once with "invalid argument".
//
// A call that gets no reply within ConnectionOptions::callTimeout fails with
// "no reply to <PROCEDURE> within <time>"; one that gets none by the
// caller's own deadline (an argument of the procedures a gather makes), if
// that comes first, fails with "no reply to <PROCEDURE> by the deadline,
// after <time>", and one whose deadline has passed before it is sent fails
// with "<PROCEDURE> not sent: the deadline has passed". Either way the
// connection stays usable: the late reply is matched by its serial and
// dropped. Bad input from the stream (bad length, truncated or
// oversized data, wrong program) is an error, never a crash: it fails the
// waiting calls with "malformed reply from daemon: ..." and marks the
// connection lost, since the stream cannot be re-synchronised.
//
// Calls may also be sent ahead of waiting for their replies (StartDomain…):
// several are then outstanding on the one stream and their replies, in
// whatever order the daemon sends them, are read together and kept for each
// call until its Wait. The caller bounds how many it keeps outstanding (the
// daemon reads no more than its per-client limit at a time).
//
// A caller waiting for its reply reads what the stream has in one read and
// sleeps in that read while nothing has come (the kernel wakes it when bytes
// arrive); only the last stretch before its deadline is waited for with poll.
//
// Close says goodbye (CONNECT_CLOSE, after which the daemon closes its end
// without complaint) and shuts the stream; the destructor only shuts it.
//
// Thread safety: calls may be made from any thread, also at the same time,
// Close among them. The Connection must outlive every call in progress.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace quorle::libvirtrpc {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Connects a stream socket to the unix socket at `path`, giving up after
// `timeout`. The error text is the system's ("dial unix /x: connect: No such
// file or directory").
errors::Result<UniqueFd> DialUnix(const std::string& path, std::chrono::milliseconds timeout);

// The protocol's non-null domain reference, kept exactly as the daemon sent it.
struct Domain {
  std::string name;
  std::array<uint8_t, 16> uuid{};
  int32_t id = -1;
};

// The eight counters of DOMAIN_INTERFACE_STATS, in the reply's order.
struct InterfaceStats {
  int64_t rx_bytes = 0, rx_packets = 0, rx_errs = 0, rx_drop = 0;
  int64_t tx_bytes = 0, tx_packets = 0, tx_errs = 0, tx_drop = 0;
  bool operator==(const InterfaceStats&) const = default;
};

// Authentication types offered by AUTH_LIST.
enum AuthType : int32_t { kAuthNone = 0, kAuthSasl = 1, kAuthPolkit = 2 };

// The time a caller gives a call, on the steady clock; max(): none.
using Deadline = std::chrono::steady_clock::time_point;

struct ConnectionOptions {
  // A call without a reply after this long fails; its late reply is dropped.
  // The same limit covers sending the call. Zero or less: wait for ever.
  // Default: 30 s.
  std::chrono::milliseconds callTimeout = std::chrono::seconds(30);
  // How long Close waits for the daemon to acknowledge CONNECT_CLOSE. A live
  // daemon answers within milliseconds; a stuck one must not hold up the
  // process that is stopping (a service manager waits for it), so two
  // seconds, then the stream is shut anyway. Default: 2 s.
  std::chrono::milliseconds closeTimeout = std::chrono::seconds(2);
};

class Connection;

// A call sent without waiting for its reply (Connection::StartDomain…). Wait
// takes the reply once, by the call's deadline, with the texts of the
// blocking form. Destroying a call not waited for gives it up: its reply,
// should it come, is matched by serial and dropped. REQUIRES: the Connection
// outlives it. Not thread-safe itself; one thread uses one Pending.
template <typename T>
class Pending {
 public:
  Pending();
  Pending(Pending&&) noexcept;
  Pending& operator=(Pending&&) noexcept;
  ~Pending();
  // True from Start until Wait (or until given up).
  bool Valid() const { return state_ != nullptr; }
  // The reply, or the call's error. REQUIRES: Valid(); afterwards it is not.
  errors::Result<T> Wait();

 private:
  friend class Connection;
  struct State;
  std::unique_ptr<State> state_;
};

// One connection to the daemon: sends calls, waits for their replies.

class Connection {
 public:
  // Takes ownership of a connected stream socket and starts the background
  // reader.
  explicit Connection(UniqueFd stream, ConnectionOptions options = {});
  // Stops the reader and closes the stream (without CONNECT_CLOSE: see Close).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Each procedure returns the daemon's reply or an error. For an error reply
  // the text is the daemon's message; an error reply with code 0 counts as
  // success and yields an empty result.
  errors::Result<std::vector<int32_t>> AuthList();                      // proc 66
  errors::Error AuthPolkit();                                           // proc 70
  errors::Error ConnectOpen(const std::optional<std::string>& name, uint32_t flags);  // proc 1
  // The domain list; the count that follows it in the reply is not returned.
  errors::Result<std::vector<Domain>> ConnectListAllDomains(int32_t needResults, uint32_t flags,
                                                            Deadline deadline = Deadline::max());  // proc 273
  errors::Result<std::string> DomainGetXMLDesc(const Domain& dom, uint32_t flags,
                                               Deadline deadline = Deadline::max());  // proc 14
  errors::Result<InterfaceStats> DomainInterfaceStats(const Domain& dom, const std::string& path,
                                                      Deadline deadline = Deadline::max());  // proc 65

  // The same two calls, sent without waiting for the reply (see Pending).
  // A call whose deadline has passed is not sent; a failed send is the
  // Pending's error, as it would be the blocking form's.
  Pending<std::string> StartDomainGetXMLDesc(const Domain& dom, uint32_t flags, Deadline deadline = Deadline::max());
  Pending<InterfaceStats> StartDomainInterfaceStats(const Domain& dom, const std::string& path,
                                                    Deadline deadline = Deadline::max());

  // While a Batch lives, the calls its thread starts (StartDomain…) are
  // queued and leave together in one write when it ends: one system call
  // for several calls. A failed write fails each of them with its error.
  // The blocking calls and other threads' calls are not held. REQUIRES: a
  // queued call is waited for only after its Batch has ended.
  class Batch {
   public:
    explicit Batch(Connection& conn);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    Connection& conn_;
  };

  // Ends the session: sends CONNECT_CLOSE unless the stream is already lost,
  // waits up to closeTimeout for its reply, then shuts the stream, so that
  // every later call fails at once with "invalid argument". Returns the
  // close call's error (none when the stream was already lost or closed).
  // A call in progress fails with "procedure interrupted while awaiting
  // response". Calling it again does nothing.
  errors::Error Close();  // proc 2

  // True once the reader has noticed that the stream is gone (or Close ran).
  bool Lost() const;

 private:
  template <typename T>
  friend class Pending;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

extern template class Pending<std::string>;
extern template class Pending<InterfaceStats>;

}  // namespace quorle::libvirtrpc
