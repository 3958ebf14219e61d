// The hypervisor client: a read-only link to the local libvirt daemon. It
// opens one connection at start and, per gather, collects the traffic
// counters of every network interface of every running domain.
//
// Read top-down: NicState (what a gather yields), the description records and
// parseDomain (what is read from a domain's XML), then Client and NewClient.
//
// It does no logging: every failure is an error whose text names the step.
// Its types are its own: a caller includes this header only and never
// reaches the protocol layer beneath.
// Thread safety: one gather at a time (the caller serialises gathers);
// Close and InProgress may come from any thread at any time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/errors/errors.h"

namespace quorle::libvirtrpc {
class Connection;
struct Domain;
}  // namespace quorle::libvirtrpc

namespace quorle::libvirt {

// When a gather must be done by (see GatherLimits).
using Deadline = std::chrono::steady_clock::time_point;

// The limits of the one daemon connection (see NewClient).
struct ConnectionOptions {
  // A call without a reply after this long fails; its late reply is dropped.
  // The same limit covers sending the call. Zero or less: wait for ever.
  // A live daemon answers within milliseconds; 30 s lets a loaded one finish
  // while a hung one still fails the gather.
  std::chrono::milliseconds callTimeout = std::chrono::seconds(30);
  // How long Close waits for the daemon to acknowledge the goodbye before
  // the stream is shut anyway: a stopping process must not be held up by a
  // stuck daemon.
  std::chrono::milliseconds closeTimeout = std::chrono::seconds(2);
};

// A running domain as the daemon's listing names it: the reference every
// later call about it carries back unchanged.
struct DomainRef {
  std::string name;
  std::array<uint8_t, 16> uuid{};
  int32_t id = -1;
};

// One interface's host-side device name and MAC with its eight counters, as
// the daemon reports them (a negative value stays negative).
struct NicState {
  std::string Device;
  std::string Mac;
  int64_t RxBytes = 0, RxPackets = 0, RxErrs = 0, RxDrop = 0;
  int64_t TxBytes = 0, TxPackets = 0, TxErrs = 0, TxDrop = 0;
  bool operator==(const NicState&) const = default;
};

// The part of a domain's XML description the client reads.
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
  std::vector<libvirt::Nic> Nic;  // one per <interface>, in document order
};
struct Domain {
  std::string XMLName;  // the root element's name: always "domain"
  std::string Name;     // character data of <name>, untrimmed
  libvirt::Devices Devices;
};

// Reads a domain description: strict well-formed UTF-8 XML whose root is
// <domain>; only direct children count; nothing after the root is read.
errors::Result<Domain> parseDomain(std::string_view xml);

// The result of one gather: for each domain (keyed by the description's
// name), its interfaces' states in document order. A domain without any
// interface that has a host-side device has no entry.
using DomainsNicStates = std::unordered_map<std::string, std::vector<NicState>>;

// How many daemon calls a gather keeps outstanding on the one connection
// once it knows what to ask (see Client). The daemon reads at most
// max_client_requests calls of one client at a time (5 by default) and stops
// reading the socket beyond that; one below it leaves room for the goodbye
// of Close and for a reply the daemon still owes to a call a failed gather
// gave up, so the daemon keeps reading our calls as they come. Four already
// keeps the daemon's workers busy: a deeper window only queues calls there.
inline constexpr int kCallsInFlight = 4;

// The most description bytes kept from one gather to the next (see Client).
// 500 domains of a real host take 3 to 4 MB (descriptions of 6 to 8 KB), the
// test driver's 500 some 450 KB; a host with more or larger descriptions
// than this keeps the first that fit, and the others are read one call at a
// time and parsed on every gather, as without the cache.
inline constexpr size_t kDescriptionCacheBytes = 16 << 20;

// How a client gathers; tests shorten the bounds.
struct ClientOptions {
  // See kCallsInFlight; 1 asks one call at a time.
  int callsInFlight = kCallsInFlight;
  // See kDescriptionCacheBytes; 0 keeps none.
  size_t descriptionCacheBytes = kDescriptionCacheBytes;
};

// What the last gather did (for tests and benchmarks).
struct GatherStats {
  int callsSent = 0;           // calls to the daemon, the listing included
  int maxInFlight = 0;         // the most calls outstanding at once
  int descriptionsParsed = 0;  // descriptions read by the XML parser
  int descriptionsReused = 0;  // descriptions equal to the last gather's, not parsed again
};

// What one gather may spend. Once `deadline` passes the gather fails (a call
// in progress is given up: its late reply is dropped by serial, the
// connection stays usable); once stop is requested it asks the daemon
// nothing more and fails with "stopped before <PROCEDURE>". Default: no
// deadline beyond the per-call limit, never stopped.
struct GatherLimits {
  std::stop_token stop;
  Deadline deadline = Deadline::max();
};

// The client keeps, for every domain of the last gather, its description's
// bytes and what was read from them (its name, devices and MACs), within
// ClientOptions::descriptionCacheBytes. A description whose bytes equal the
// kept ones (same domain reference: name, UUID and id) is not parsed again,
// and the calls the last gather made for such a domain (its description and
// the counters of its devices) are sent ahead, up to callsInFlight
// outstanding, across domains; replies are taken in the gather's order, so
// the first failed call (in that order) still fails the gather with its own
// text, and the replies to calls already sent after it are dropped when they
// come. A domain the last gather did not read, or whose description has
// changed, is asked one call at a time (its description, then each device's
// counters), and nothing after it is sent ahead of its calls: a first gather
// asks exactly as one call at a time would.
class Client {
 public:
  // Use NewClient; public only for std::make_unique.
  explicit Client(std::unique_ptr<libvirtrpc::Connection> cli, ClientOptions options = {});
  // Closes the session as Close does.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the session with the daemon cleanly (CONNECT_CLOSE, then the
  // stream is shut), so that the daemon logs no broken connection. Waits at
  // most the connection's close limit (2 s). Later gathers fail at once;
  // a gather in progress fails. Idempotent; safe beside a gather.
  void Close();

  // The running domains, in the daemon's order.
  // Errors: "get domains failed,err:%s".
  errors::Result<std::vector<DomainRef>> GetDomains(const GatherLimits& limits = {});
  // Lists, describes and queries every interface (calls sent ahead as the
  // class comment says; an interface without a target device is skipped);
  // the first failure ends the gather and only the error is returned, never
  // a partial map. Errors:
  // those of GetDomains, "get domain \"%s\" xml failed,err:%s",
  // "unmarshal domain \"%s\" xml \"%s\" failed,err:%s" and
  // "get domain \"%s\" nic \"%s\" state failed,err:%s", each naming the domain
  // as the listing gave it, so that a failure at the deadline names the slow
  // call and its domain. The unmarshal error quotes a description of more
  // than 4096 bytes by its first 4096 (never half a character) followed by
  // "...(N bytes)", so its log line stays short enough to be written; domain
  // and device names are quoted the same way beyond 256 bytes.
  errors::Result<DomainsNicStates> GetDomainsInterfacesStates(const GatherLimits& limits = {});

  // The daemon call a gather is waiting for, named as its error would name
  // the step ("DOMAIN_GET_XML_DESC for domain \"vm2\""), and how long it has
  // waited; nullopt between gathers. May be called from any thread, also
  // during a gather: for a caller that waits behind it.
  struct CallInProgress {
    std::string what;
    std::chrono::steady_clock::duration waited{};
  };
  std::optional<CallInProgress> InProgress() const;

  // What the last gather did. Only from the gathering thread.
  const GatherStats& LastGather() const { return stats; }

 private:
  struct Gather;
  // What a gather keeps of one domain's description.
  struct KnownDomain {
    DomainRef ref;               // the listing's reference it was read for
    std::string xml;             // the description's bytes
    std::string name;            // its <name>
    std::vector<NicState> nics;  // device and MAC of each interface with a device; no counters
  };

  // Notes the call about to be made (null proc: none); REQUIRES: the
  // pointed-to names outlive the note (cleared at the end of each gather).
  void note(int32_t proc, const libvirtrpc::Domain* dom = nullptr, const std::string* device = nullptr);
  // The listing as the protocol returns it (GetDomains without the copy).
  errors::Result<std::vector<libvirtrpc::Domain>> listDomains(const GatherLimits& limits);

  std::unique_ptr<libvirtrpc::Connection> cli;  // the one daemon connection, never replaced
  const ClientOptions options;

  // The last gather's descriptions by UUID (16 raw bytes), within
  // options.descriptionCacheBytes. Only the gathering thread touches them.
  std::unordered_map<std::string, KnownDomain> known;
  GatherStats stats;

  // The call in progress, for InProgress.
  mutable std::mutex noteMu;
  int32_t noteProc = 0;  // 0: none
  const libvirtrpc::Domain* noteDom = nullptr;
  const std::string* noteDevice = nullptr;
  std::chrono::steady_clock::time_point noteSince;
};

// Dials the daemon's unix socket at `uri` (2 s limit), authenticates and opens
// the driver URI `drive`. Errors: "connect libvirt socket failed,err:%s", of
// the kind that names the failing step, so that start-up can name the fix:
// - the socket could not be dialled: the dial's own kind (kNotFound,
//   kPermission, kRefused, kTimeout, kIO);
// - kAuthentication: the daemon refused us: the polkit check failed (its
//   message, e.g. "access denied by policy" or "no polkit agent available to
//   authenticate action ..."), the authentication list failed, or only
//   methods we do not speak (SASL) were offered and the opening was refused;
// - kDriver: the driver URI could not be opened ("no connection driver
//   available for ...").
// Authentication walks the offered types in order: none stops, polkit is
// tried (its failure fails the opening) and stops, others are skipped. The
// driver URI is opened read-only (CONNECT_OPEN flag 1): the client only
// lists, describes (without secrets) and reads counters, and a read-only
// socket accepts nothing else anyway. A failed opening leaves no connection
// behind.
errors::Result<std::unique_ptr<Client>> NewClient(const std::string& uri, const std::string& drive,
                                                  ConnectionOptions options = {},
                                                  ClientOptions client = {});

}  // namespace quorle::libvirt
