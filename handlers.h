// The service's HTTP handlers and what they decide by: the client allow-list
// (`AllowList`), parsed once at start; the filter in front of every route
// (`whiteHandler`), which logs refusals through the `LogLimiter` that bounds
// what any client can make the log write; and the index page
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
#include <initializer_list>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/metrics/metrics.h"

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
  // "fe80::1%eth0", as http::SplitHostPort gives it) is allowed.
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

// ---- Log limiter ------------------------------------------------------------

// The clock a LogLimiter measures its intervals on and its background thread
// sleeps on, so that a test moves time by hand instead of waiting it out.
// Default: the steady clock.
struct LimiterClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  // The current instant.
  std::function<TimePoint()> now = [] { return std::chrono::steady_clock::now(); };
  // Blocks until the instant `until` on this clock or until `stop` is
  // requested, whichever comes first; true when stopped.
  std::function<bool(TimePoint until, std::stop_token stop)> sleepUntil = steadySleepUntil;

  static bool steadySleepUntil(TimePoint until, std::stop_token stop);
};

// Bounds on what events a client can repeat at will write to the log:
// refusals, failed authentications, failed gathers and writes, requests
// turned away by a limit. Whether the client is a scanner, a proxy that
// retries, a scraper with a 1 ms timeout or an attack, it must neither fill
// the disk nor rotate the log's history away, and what happened (and from
// where) must still show.
struct LogLimiterOptions {
  // The length of one interval: each kind of event writes at most
  // linesPerKind lines of its own per interval, then one summary. A minute
  // keeps a fault that repeats with every scrape (15 s or more often)
  // visible once a minute.
  std::chrono::milliseconds interval{60'000};
  // Lines of their own per kind and interval: the first says what happened.
  size_t linesPerKind = 1;
  // The summary line names at most this many of the hosts whose events it
  // counts (and marks that there were more): a line stays short.
  size_t namedInSummary = 10;
  // Kinds told apart; a further kind (none of the service's) is only
  // counted, under "other", so the limiter's memory stays bounded too.
  size_t maxKinds = 16;
  // Each field value and the error text of a line is cut to this many bytes
  // (utf8::Quote), so that no client-controlled text makes a line long.
  size_t maxValueBytes = 256;
  // The clock intervals are measured on, and the background thread's sleep.
  LimiterClock clock;
  // Whether a background thread writes the summaries as soon as their
  // interval ends. Without it, they are written by the first event after
  // the interval, by Flush, or on destruction.
  bool flushInBackground = true;
};

// What the defaults let through: per kind and minute one line of at most
// some 1.2 KiB (the message, an error and three fields of 256 bytes) and a
// summary of at most some 0.6 KiB (ten addresses); for the service's eight
// kinds under 15 KiB a minute, 21 MB a day, in the worst case of every kind
// repeated from many addresses with the longest texts at once. The 10 MB
// log and its 20 backups then still hold ten days of history; an ordinary
// flood of one kind costs under 3 MB a day.
inline constexpr size_t kLimitedLineBytes = 1280;
inline constexpr size_t kLimitedSummaryBytes = 640;

// A field of a limited line: name and value.
using LogField = std::pair<std::string_view, std::string_view>;

// Writes repeatable events within the bounds above, at error level. The
// first linesPerKind events of a kind (named by the line's message) in an
// interval are written as they come; the others are counted, and when the
// interval is over one line per kind sums them up: its message says what
// was not written ("Forbidden requests not logged one by one"), its fields
// give "interval" ("60s"), the count (under a name per kind: "refusals",
// "failures", "limited") and "remoteHosts", the hosts the events came from
// (at most namedInSummary, then "..." when there were more; no field when
// none was known). Thread-safe; holds at most maxKinds kinds of at most
// namedInSummary hosts each.
class LogLimiter {
 public:
  explicit LogLimiter(LogLimiterOptions options = {});
  // Writes the summaries of the current interval, if any.
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // An event: `message` (constant text: it names the kind), the client's
  // address `remoteAddr` ("host:port" as the server gives it; "" when no
  // single client is known), the line's error (may be empty) and fields.
  void Report(std::string_view message, std::string_view remoteAddr, const errors::Error& err,
              std::initializer_list<LogField> fields = {});
  // Writes the summaries of the current interval if the interval is over.
  void Flush();

 private:
  using TimePoint = LimiterClock::TimePoint;
  struct Kind {
    std::string message;
    size_t written = 0;          // lines of its own in this interval
    uint64_t suppressed = 0;     // events only counted in this interval
    std::vector<std::string> named = {};  // the first hosts among them
    bool moreHosts = false;      // and some not named
  };
  struct Summary {
    std::string message;  // of the kind summed up
    uint64_t count = 0;
    std::vector<std::string> hosts;
  };
  // Closes the running interval when it is over at `now` (or `force`) and
  // moves what it counted to the summaries. REQUIRES: mu_ held.
  void closeInterval(TimePoint now, bool force, std::vector<Summary>& out);
  void summarize(TimePoint now, bool force);
  void writeSummaries(const std::vector<Summary>& summaries) const;
  void flushLoop(std::stop_token stop);

  const LogLimiterOptions opts_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool open_ = false;         // an interval is running
  TimePoint end_{};           // when the running interval ends
  std::vector<Kind> kinds_;   // at most opts_.maxKinds
  bool counting_ = false;     // some event of this interval was only counted
  std::jthread flusher_;      // last: stopped before the state above goes
};

// The messages of the service's repeatable events (for LogLimiter::Report).
inline constexpr std::string_view kForbidden = "Forbidden";
inline constexpr std::string_view kAuthenticationFailed = "authentication failed";
inline constexpr std::string_view kRequestLimited = "request limited";

// Requests a bound of the server turned away, by the bound's name (the
// `what` the server reports): the counter quorle_exporter_http_limited_total
// {reason}. At most kMaxLimitReasons reasons are told apart; further ones
// (the server has far fewer) count as "other".
inline constexpr size_t kMaxLimitReasons = 16;
class LimitCounter : public metrics::Collector {
 public:
  void Describe(const metrics::DescSink& sink) override;
  void Collect(const metrics::MetricSink& sink, const metrics::Scrape& scrape) override;
  void Inc(std::string_view reason);

 private:
  const metrics::DescPtr desc_ = metrics::Desc::New(
      "quorle_exporter_http_limited_total",
      "Requests and connections the HTTP server turned away at one of its bounds, by the bound.", {"reason"}, {});
  std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> counts_;
};

// What the server's limit hook (http::ServerOptions::OnLimit) is given:
// counts the request in `counter` and reports it to `limiter` as "request
// limited" with fields "limit" (the bound) and "remoteAddress". Quick and
// never blocking, as that hook must be. Both must outlive the function.
std::function<void(std::string_view remoteAddr, std::string_view what)> LimitReport(LogLimiter& limiter,
                                                                                    LimitCounter& counter);
// What an authentication check reports a failure to: "authentication
// failed" with fields "reason" and "remoteAddress", through `limiter`,
// which must outlive the function.
std::function<void(const http::Request&, std::string_view reason)> AuthFailureReport(LogLimiter& limiter);

// ---- Handlers -----------------------------------------------------------------

// Passes a request on to `next` only when the host part of its remote
// address is allowed by `allowed` (no request header is consulted).
// Otherwise answers 403 "Forbidden" with "Connection: close" (a refused
// client gets nothing more from its connection) and reports "Forbidden"
// with "remoteAddress" to `log`; a remote address without a port answers
// 500 "Internal Server Error" and logs "Error Split Remote Address" with the
// split error and "remoteAddress". `allowed` and `log` must outlive the
// handler.
http::Handler whiteHandler(const AllowList& allowed, LogLimiter& log, http::Handler next);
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
// parsing template "<path>"`. With `log`, which must outlive the handler,
// those lines go through it: a broken template fails every request.
http::Handler rootHandler(std::string metricsPath, std::string templatePath = kTemplatePath,
                          LogLimiter* log = nullptr);

}  // namespace quorle::handlers
