// The service's HTTP handlers and what they decide by: the client allow-list
// (`AllowList`), parsed once at start; the filter in front of every route
// (`whiteHandler`), which logs refusals through a `RefusalLog` that bounds
// what a flood of refused requests can write; and the index page
// (`rootHandler`).
//
// The handlers read only what they are given when they are made: no option
// value, no global state but the process logger. The allow-list is parsed
// before serving and only read afterwards; the index page reads and parses
// its template again on every request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/http.h"

namespace quorle::handlers {

// ---- Allow-list -------------------------------------------------------------

// The clients allowed in: a list of IPv4 and IPv6 addresses and networks.
// Entries are separated by ","; blanks and tabs around an entry are ignored.
// An entry is an address ("10.0.0.2", "::1", "fe80::1%eth0") or a network in
// CIDR form ("10.0.0.0/24", "fd00::/64"; host bits are cleared). An address
// matches that address only, the zone included; a network matches every
// address in it. An IPv4 peer seen as an IPv4-mapped IPv6 address
// (::ffff:10.0.0.2) matches the IPv4 entries, and an IPv4-mapped entry is
// taken as the IPv4 address it maps. Host names are never resolved.
class AllowList {
 public:
  // Parses `list`. Fails, naming the first entry it cannot take, on an empty
  // entry, anything that is neither an address nor a network (a host name,
  // a bracketed address, a bad prefix length), and on the unspecified
  // addresses 0.0.0.0 and :: as single addresses: no client has them, so
  // such an entry would refuse everyone; the message points to 0.0.0.0/0 or
  // ::/0 for "every client". Error: `invalid entry "<entry>": <why>`.
  static errors::Result<AllowList> Parse(std::string_view list);

  // Whether the host part of a peer address ("10.0.0.2", "::1",
  // "fe80::1%eth0", as splitHostPort gives it) is allowed.
  bool Allows(std::string_view host) const;

  // The list in force, each entry in its canonical form ("10.0.0.0/24",
  // "::1"), joined by ",".
  std::string String() const;

 private:
  struct Entry {
    bool v4 = false;      // an IPv4 address or network (bytes 0-3 used)
    unsigned char addr[16] = {};
    int prefix = 0;       // the network's prefix length; the full length for an address
    bool network = false;  // written in CIDR form
    std::string zone;     // an IPv6 address's zone ("eth0"), for addresses only
  };
  static errors::Result<Entry> parseEntry(std::string_view entry);
  static std::string format(const Entry& e);
  std::vector<Entry> entries_;
};

// ---- Refusal log ----------------------------------------------------------

// Bounds on what refused requests write to the log: a flood of them (a
// scanner, a client left pointed at the wrong host, an attack) must neither
// fill the disk nor rotate the log's history away, and the refused address
// must still show.
struct RefusalLogOptions {
  // The length of one interval: each address gets at most one "Forbidden"
  // line per interval. A minute keeps a refused scraper (every 15 s or more
  // often) visible once a minute.
  std::chrono::milliseconds interval{60'000};
  // At most this many addresses get a line of their own per interval;
  // refusals from further addresses are only counted. With lines of some
  // 80 bytes, 50 a minute is under 6 MB a day even when refused requests
  // come from ever new addresses (a loopback flood can use 2^24 of them):
  // the 10 MB file and its 20 backups still hold weeks of history.
  size_t linesPerInterval = 50;
  // The summary line names at most this many of the addresses whose
  // refusals it counts (and marks that there were more): a line stays short.
  size_t namedInSummary = 10;
  // The clock intervals are measured on. Default: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Whether a background thread writes the summary as soon as its interval
  // ends. Without it, the summary is written by the first refusal after the
  // interval, by Flush, or on destruction. Tests with their own clock turn
  // it off.
  bool flushInBackground = true;
};

// Logs refused requests within the bounds above: the first refusal of an
// address in an interval gives the line "Forbidden" with "remoteAddress"
// (host and port, as the server reports the peer); further refusals of that
// interval are counted, and when the interval is over one line sums them up:
// message "Forbidden requests not logged one by one", fields "interval" (the
// interval, "60s"), "refusals" (their count) and "remoteHosts" (the hosts they
// came from, at most namedInSummary, then "..." when there were more).
// Thread-safe; holds at most linesPerInterval + namedInSummary addresses.
class RefusalLog {
 public:
  explicit RefusalLog(RefusalLogOptions options = {});
  // Writes the summary of the current interval, if it has one.
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // A request from `host` (the peer address `remoteAddress`) was refused.
  void Refused(std::string_view host, std::string_view remoteAddress);
  // Writes the summary of the current interval if the interval is over.
  void Flush();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Closes the running interval when it is over at `now` (or `force`); true
  // when it had refusals to sum up, which are then moved to hosts and count.
  // REQUIRES: mu_ held.
  bool closeInterval(TimePoint now, bool force, std::vector<std::string>& hosts, uint64_t& count);
  // Closes the interval as closeInterval does and writes its summary, if any.
  void summarize(TimePoint now, bool force);
  TimePoint now() const;  // opts_.now, or the steady clock
  void writeSummary(const std::vector<std::string>& hosts, uint64_t count) const;
  void flushLoop(std::stop_token stop);

  const RefusalLogOptions opts_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool open_ = false;             // an interval is running
  TimePoint end_{};               // when the running interval ends
  std::unordered_set<std::string> logged_;  // hosts logged in this interval
  uint64_t suppressed_ = 0;       // refusals not logged in this interval
  std::vector<std::string> named_;  // the first hosts among them
  bool moreHosts_ = false;        // and some not named
  std::jthread flusher_;          // last: stopped before the state above goes
};

// ---- Handlers -----------------------------------------------------------------

// Passes a request on to `next` only when the host part of its remote
// address is allowed by `allowed` (no request header is consulted).
// Otherwise answers 403 "Forbidden" and tells `refusals`; a remote address
// without a port answers 500 "Internal Server Error" and logs "Error Split
// Remote Address" with the split error and "remoteAddress". `allowed` and
// `refusals` must outlive the handler.
http::Handler whiteHandler(const AllowList& allowed, RefusalLog& refusals, http::Handler next);
// Whether whiteHandler lets a request from `remoteAddr` through.
bool allowedClient(const AllowList& allowed, std::string_view remoteAddr);

// Whether `mux` would hand r to `metricsPath` and the filter let it through:
// a scrape, which may wait long for the daemon. The server runs every other
// request (index page, refusals, redirects, 404) in a lane of its own, so
// that none of them waits behind scrapes.
bool mayGather(const http::ServeMux& mux, const http::Request& r, std::string_view metricsPath,
               const AllowList& allowed);

// The file the index page is rendered from, relative to the working directory.
inline constexpr char kTemplatePath[] = "../static/index.html";

// The index page: reads and parses the template at `templatePath` on every
// request and renders it with the record {MetricsPath: metricsPath},
// unescaped, straight into the response. Sets no Content-Type (the server
// sniffs it); forbids framing the page in another site's page
// ("X-Frame-Options: DENY" and "Content-Security-Policy: frame-ancestors
// 'none'"). A file that cannot be read or parsed answers 500 and logs `Error
// parsing template "<path>"`; a failing execution answers 500 (appended to
// the partial page when some of it was written) and logs `Error execute
// parsing template "<path>"`.
http::Handler rootHandler(std::string metricsPath, std::string templatePath = kTemplatePath);

// The host and port of "host:port", "[v6]:port" or "[v6%zone]:port".
// Errors read "address <hostport>: missing port in address", "... too many
// colons in address", "... missing ']' in address", "... unexpected '[' in
// address" and "... unexpected ']' in address".
struct HostPort {
  std::string host;
  std::string port;
};
errors::Result<HostPort> splitHostPort(std::string_view hostport);

}  // namespace quorle::handlers
