/*
 * Decides which clients may reach the service, answers or passes on their requests, and keeps
 * repeated events from flooding the log. A list text goes through Parse and parseEntry into binary
 * entries, and Allows compares peer addresses with them; whiteHandler, allowedClient and mayGather
 * all rest on that test. Refusals, limit hits and failed authentications end in
 * LogLimiter::Report, which writes or counts them under mu_. The counts leave through
 * closeInterval and writeSummaries, run by a later event, Flush, the background thread or the
 * destructor. LimitCounter keeps separate totals under a mutex of its own.
 */
#include "handlers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "pkg/logger/logger.h"
#include "platform/http/address.h"
#include "platform/tmpl/tmpl.h"
#include "platform/utf8/utf8.h"

namespace quorle::handlers {

namespace {

// "open <path>: no such file or directory": the operation, the path and the
// system's text for errno, in the lower case of the rest of our messages.
errors::Error fileError(const char* op, const std::string& path, int errnum) {
  return errors::FromErrno(errnum, std::string(op) + " " + path, errors::ErrnoCase::kLower);
}

// The whole content of the file at `path`.
errors::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  // Closes the descriptor on every return below. The error returns pass errno by value first, so
  // close cannot change the code they report.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::string content;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("read", path, errno);
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

// The template at `path`, named after the file's base name.
errors::Result<tmpl::Template> loadTemplate(const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.error();
  size_t slash = path.rfind('/');
  // "../static/index.html" gives the name "index.html"; a path without a slash is used whole.
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return tmpl::Template::Parse(std::move(name), text.value());
}

constexpr unsigned char kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An address in binary form: 4 bytes for IPv4 (an IPv4-mapped IPv6 address
// is taken as its IPv4 address), 16 for IPv6, with the zone of a scoped
// IPv6 address.
struct Address {
  bool v4 = false;
  unsigned char bytes[16] = {};
  std::string zone;
};

std::optional<Address> parseAddress(std::string_view text) {
  Address a;
  std::string_view zone;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  // inet_pton needs a terminated string, which a view into a longer list is not.
  const std::string s(text);
  if (zone.empty() && ::inet_pton(AF_INET, s.c_str(), a.bytes) == 1) {
    a.v4 = true;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes) != 1) return std::nullopt;
  if (std::memcmp(a.bytes, kV4MappedPrefix, sizeof kV4MappedPrefix) == 0 && zone.empty()) {
    std::memmove(a.bytes, a.bytes + 12, 4);
    std::memset(a.bytes + 4, 0, 12);
    a.v4 = true;
    return a;
  }
  a.zone = std::string(zone);
  return a;
}

// Whether the first `prefix` bits of a and b agree.
bool samePrefix(const unsigned char* a, const unsigned char* b, int prefix) {
  // Compares whole bytes first, then the leading bits of the next one. A prefix of 20 gives two
  // whole bytes and 4 further bits, with the mask 0xf0.
  const int whole = prefix / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  // Needed for more than speed: with a prefix of 128, a[whole] would be a[16], one past the end of
  // the address.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "60s", "1500ms", "250ms": an interval as the summary line gives it (whole
// seconds, else milliseconds).
std::string formatInterval(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

// ---- Allow-list -------------------------------------------------------------

errors::Result<AllowList::Entry> AllowList::parseEntry(std::string_view text) {
  const auto invalid = [&](const std::string& why) {
    return errors::Error::New("invalid entry \"" + std::string(text) + "\": " + why);
  };
  if (text.empty()) return invalid("empty entry");
  std::string_view addrText = text;
  std::optional<int> prefix;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    addrText = text.substr(0, slash);
    std::string_view digits = text.substr(slash + 1);
    int n = 0;
    // One to three digits without a leading zero: "/0" and "/24" pass, while "/", "/08" and "/+8"
    // do not.
    bool ok = !digits.empty() && digits.size() <= 3 && (digits.size() == 1 || digits[0] != '0');
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      n = n * 10 + (c - '0');
    }
    if (!ok) return invalid("the prefix length after \"/\" must be a number of bits");
    prefix = n;
  }
  auto addr = parseAddress(addrText);
  if (!addr) {
    return invalid("not an IPv4 or IPv6 address or network (write 10.0.0.2, ::1, 10.0.0.0/24 or fd00::/64; "
                   "host names are not resolved)");
  }
  Entry e;
  e.v4 = addr->v4;
  std::memcpy(e.addr, addr->bytes, sizeof e.addr);
  const int bits = e.v4 ? 32 : 128;
  if (prefix) {
    if (!addr->zone.empty()) return invalid("a network has no zone");
    // An IPv4-mapped network (::ffff:10.0.0.0/104) is the IPv4 network it maps.
    int p = *prefix;
    // The colon shows that the IPv4 address was written in mapped form, whose prefix counts 128
    // bits. Taking off the 96 fixed ones turns /104 into /8; a shorter one such as /90 becomes -6
    // and is refused below.
    if (e.v4 && addrText.find(':') != std::string_view::npos) p -= 96;
    if (p < 0 || p > bits) return invalid("prefix length out of range (0 to " + std::to_string(bits) + ")");
    e.network = true;
    e.prefix = p;
    // Clear the host bits: 10.0.0.5/24 is the network 10.0.0.0/24.
    for (int i = 0; i < 16; ++i) {
      // The number of leading bits to keep in byte i. For /20 that is 8, 8, 4 and then 0, and the
      // low byte of 0xff00 >> keep gives the masks 0xff, 0xff, 0xf0 and 0x00.
      const int keep = std::clamp(p - 8 * i, 0, 8);
      e.addr[i] &= static_cast<unsigned char>(0xff00 >> keep);
    }
    return e;
  }
  static const unsigned char kZero[16] = {};
  if (std::memcmp(e.addr, kZero, static_cast<size_t>(bits / 8)) == 0) {
    return invalid(std::string("no client has this address; for every ") + (e.v4 ? "IPv4" : "IPv6") +
                   " client write " + (e.v4 ? "0.0.0.0/0" : "::/0"));
  }
  // The full length makes samePrefix compare the whole address, so Allows needs no separate path
  // for single addresses.
  e.prefix = bits;
  e.zone = addr->zone;
  return e;
}

// Each pass takes the text up to the next comma, or all the rest when there is none. An empty list
// or a trailing comma leaves an empty entry, which parseEntry refuses, so a successful result has
// at least one entry.
errors::Result<AllowList> AllowList::Parse(std::string_view list) {
  AllowList out;
  while (true) {
    const size_t comma = list.find(',');
    auto entry = parseEntry(trimBlanks(list.substr(0, comma)));
    if (!entry) return entry.error();
    out.entries_.push_back(std::move(entry.value()));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

// Goes through parseAddress like the entries do, so both sides have the same binary form. Text
// that is not an address is refused, and so is everyone when the list has no entries.
bool AllowList::Allows(std::string_view host) const {
  auto addr = parseAddress(host);
  if (!addr) return false;
  for (const Entry& e : entries_) {
    // Without this check an IPv4 entry could match the first bytes of an unrelated IPv6 address.
    if (e.v4 != addr->v4) continue;
    // Zones count for single addresses only: fe80::1%eth0 is inside fe80::/10, but does not match
    // an entry fe80::1 without a zone.
    if (!e.network && e.zone != addr->zone) continue;
    if (samePrefix(e.addr, addr->bytes, e.prefix)) return true;
  }
  return false;
}

std::string AllowList::format(const Entry& e) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(e.v4 ? AF_INET : AF_INET6, e.addr, buf, sizeof buf);
  std::string s = buf;
  if (!e.zone.empty()) s += "%" + e.zone;
  if (e.network) s += "/" + std::to_string(e.prefix);
  return s;
}

std::string AllowList::String() const {
  std::string s;
  for (const Entry& e : entries_) {
    if (!s.empty()) s += ",";
    s += format(e);
  }
  return s;
}

// ---- Log limiter ------------------------------------------------------------

namespace {

// How the summary of each of the service's repeatable events reads: its
// message and the name of its count. Any other kind: "<message> (not logged
// one by one)" with "count".
struct SummaryText {
  std::string_view message, summary, counted;
};
// The first column must equal the message passed to Report letter for letter; otherwise the event
// gets the general wording and the field name "count".
constexpr SummaryText kSummaries[] = {
    {kForbidden, "Forbidden requests not logged one by one", "refusals"},
    {kAuthenticationFailed, "failed authentications not logged one by one", "failures"},
    {kRequestLimited, "limited requests not logged one by one", "limited"},
    {"get domains interfaces states failed", "failed gathers not logged one by one", "failures"},
    {"label too long, interfaces left out", "gathers leaving interfaces out not logged one by one", "gathers"},
    {"error gathering metrics:", "failed gathers of the registry not logged one by one", "failures"},
    {"error encoding and sending metric family:", "failed writes not logged one by one", "failures"},
};
constexpr std::string_view kOtherKind = "other";

// For an unlisted message the result holds a view of the argument, which must therefore outlive
// it.
SummaryText summaryText(std::string_view message) {
  for (const SummaryText& t : kSummaries) {
    if (t.message == message) return t;
  }
  return {message, {}, "count"};
}

// The host of a "host:port" address; the whole text when it has no port.
std::string hostOf(std::string_view remoteAddr) {
  auto hp = http::SplitHostPort(remoteAddr);
  return hp ? hp->host : std::string(remoteAddr);
}

}  // namespace

LogLimiter::LogLimiter(LogLimiterOptions options) : opts_(std::move(options)) {
  // Started in the body, when all members exist, because flushLoop uses the mutex and the options
  // at once.
  if (opts_.flushInBackground) flusher_ = std::jthread([this](std::stop_token stop) { flushLoop(stop); });
}

// The thread is stopped and joined first, so the last summaries are written once, from here. Force
// closes an interval that has not ended yet, and the time passed is then not looked at.
LogLimiter::~LogLimiter() {
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  summarize(TimePoint(), true);
}

bool LimiterClock::steadySleepUntil(TimePoint until, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any never;  // nothing but the stop token wakes it early
  std::unique_lock<std::mutex> lock(m);
  // The constant false predicate sends spurious wakeups back to waiting, so this returns only at
  // the deadline or on a stop request.
  never.wait_until(lock, stop, until, [] { return false; });
  return stop.stop_requested();
}

// Collects under the lock and writes after releasing it, so that slow log output does not hold up
// callers of Report.
void LogLimiter::summarize(TimePoint now, bool force) {
  std::vector<Summary> summaries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closeInterval(now, force, summaries);
  }
  writeSummaries(summaries);
}

void LogLimiter::closeInterval(TimePoint now, bool force, std::vector<Summary>& out) {
  // The end does not belong to the interval: at now == end_ it is closed.
  if (!open_ || (!force && now < end_)) return;
  open_ = false;
  counting_ = false;
  for (Kind& k : kinds_) {
    // A kind whose events all got lines of their own needs no summary.
    if (k.suppressed > 0) {
      Summary s{k.message, k.suppressed, std::move(k.named)};
      if (k.moreHosts) s.hosts.emplace_back("...");
      out.push_back(std::move(s));
    }
  }
  // Forgetting the kinds gives each its own lines again in the next interval and frees the places
  // that rare kinds took. It also makes it harmless that the host lists were moved out above.
  kinds_.clear();
}

// Reads only its argument and the constant options, so it needs no lock, and callers release mu_
// before calling it.
void LogLimiter::writeSummaries(const std::vector<Summary>& summaries) const {
  for (const Summary& s : summaries) {
    const SummaryText text = summaryText(s.message);
    std::string joined;
    for (const std::string& h : s.hosts) {
      if (!joined.empty()) joined += ",";
      joined += h;
    }
    logger::Event event = logger::Log->Error();
    event.Str("interval", formatInterval(opts_.interval)).Str(std::string(text.counted), std::to_string(s.count));
    if (!joined.empty()) event.Str("remoteHosts", joined);
    event.Msg(text.summary.empty() ? s.message + " (not logged one by one)" : std::string(text.summary));
  }
}

// Closes an interval that has run out, finds the place for this kind, and settles under the lock
// whether the event is written or counted. All output happens after the lock is released.
void LogLimiter::Report(std::string_view message, std::string_view remoteAddr, const errors::Error& err,
                        std::initializer_list<LogField> fields) {
  const TimePoint now = opts_.clock.now();
  std::vector<Summary> summaries;
  bool write = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Must come before the lookup: an event arriving after the end belongs to a new interval, not
    // to the counts of the old one.
    closeInterval(now, false, summaries);
    if (!open_) {
      open_ = true;
      // Intervals start with an event, not on a fixed grid: with 60 s, a first event at 130 s
      // opens one that ends at 190 s.
      end_ = now + opts_.interval;
    }
    auto kind = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.message == message; });
    if (kind == kinds_.end()) {
      // Keeps the last place free for "other". With maxKinds at 16, a fifteenth kind still fits
      // (14 + 1 < 16), but the sixteenth does not (15 + 1 < 16 is false).
      if (kinds_.size() + 1 < opts_.maxKinds) {
        kind = kinds_.insert(kinds_.end(), Kind{std::string(message)});
      } else {
        // The last place is for every further kind, counted only.
        kind = std::find_if(kinds_.begin(), kinds_.end(), [](const Kind& k) { return k.message == kOtherKind; });
        // Starting with its lines already used up, this kind goes straight to counting.
        if (kind == kinds_.end()) kind = kinds_.insert(kinds_.end(), Kind{std::string(kOtherKind), opts_.linesPerKind});
      }
    }
    if (kind->written < opts_.linesPerKind) {
      ++kind->written;
      write = true;
    } else {
      // True only for the first counted event of an interval; the background thread needs no
      // further wakeup until that interval is closed.
      wake = !std::exchange(counting_, true);
      ++kind->suppressed;
      if (!remoteAddr.empty()) {
        // Without the port, a client that opens many connections is named once.
        std::string host = hostOf(remoteAddr);
        if (std::find(kind->named.begin(), kind->named.end(), host) == kind->named.end()) {
          if (kind->named.size() < opts_.namedInSummary) {
            kind->named.push_back(utf8::Quote(host, opts_.maxValueBytes));
          } else {
            kind->moreHosts = true;
          }
        }
      }
    }
  }
  if (wake) wake_.notify_all();
  // The previous interval's summaries go out before this event's own line, which belongs to the
  // next one.
  writeSummaries(summaries);
  if (!write) return;
  logger::Event event = logger::Log->Error();
  if (err) {
    const std::string& text = err.message();
    event.Err(text.size() > opts_.maxValueBytes ? errors::Error::New(utf8::Quote(text, opts_.maxValueBytes)) : err);
  }
  for (const auto& [name, value] : fields) event.Str(std::string(name), utf8::Quote(value, opts_.maxValueBytes));
  event.Msg(std::string(message));
}

void LogLimiter::Flush() { summarize(opts_.clock.now(), false); }

// Holds mu_ while it looks at the state, but neither while sleeping nor while writing, so Report
// can go on in the meantime. On a stop request it just returns and leaves the open counts to the
// destructor.
void LogLimiter::flushLoop(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested()) {
    // Sleep until there is something to sum up, then until its interval ends.
    if (!wake_.wait(lock, stop, [&] { return counting_; })) return;
    // Copied under the lock, since Report may open a new interval and change end_ during the
    // sleep.
    const TimePoint end = end_;
    lock.unlock();
    if (opts_.clock.sleepUntil(end, stop)) return;
    lock.lock();
    std::vector<Summary> summaries;
    // An event may already have closed this interval and written its summaries. Then there is
    // nothing to close, or a newer interval that is still running, and the loop goes back to
    // waiting.
    closeInterval(opts_.clock.now(), false, summaries);
    if (!summaries.empty()) {
      lock.unlock();
      writeSummaries(summaries);
      lock.lock();
    }
  }
}

// ---- Limits and failed authentications ----------------------------------------

void LimitCounter::Describe(const metrics::DescSink& sink) { sink(desc_); }

void LimitCounter::Collect(const metrics::MetricSink& sink, const metrics::Scrape&) {
  std::map<std::string, uint64_t, std::less<>> counts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Works on a copy, so that Inc does not wait while the sink takes the metrics.
    counts = counts_;
  }
  for (const auto& [reason, n] : counts) {
    auto m = metrics::NewConstMetric(desc_, metrics::ValueType::Counter, static_cast<double>(n), {reason});
    if (m) sink(std::move(m).value());
  }
}

void LimitCounter::Inc(std::string_view reason) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(reason);
  if (it == counts_.end()) {
    // At most 15 reasons get their own entry; the sixteenth place is for "other". Once that
    // exists, try_emplace returns it unchanged and the count goes on.
    const bool room = counts_.size() + 1 < kMaxLimitReasons;
    it = counts_.try_emplace(std::string(room ? reason : kOtherKind), 0).first;
  }
  ++it->second;
}

// The counter takes every call, while the log line may be held back by the limiter; exact numbers
// therefore come from the metric.
std::function<void(std::string_view, std::string_view)> LimitReport(LogLimiter& limiter, LimitCounter& counter) {
  return [&limiter, &counter](std::string_view remoteAddr, std::string_view what) {
    counter.Inc(what);
    limiter.Report(kRequestLimited, remoteAddr, {}, {{"limit", what}, {"remoteAddress", remoteAddr}});
  };
}

std::function<void(const http::Request&, std::string_view)> AuthFailureReport(LogLimiter& limiter) {
  return [&limiter](const http::Request& r, std::string_view reason) {
    limiter.Report(kAuthenticationFailed, r.RemoteAddr, {}, {{"reason", reason}, {"remoteAddress", r.RemoteAddr}});
  };
}

// ---- Handlers -----------------------------------------------------------------

http::Handler whiteHandler(const AllowList& allowed, LogLimiter& log, http::Handler next) {
  return [&allowed, &log, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    auto hp = http::SplitHostPort(r.RemoteAddr);
    if (!hp) {
      http::Error(w, "Internal Server Error", 500);
      logger::Log->Error().Err(hp.error()).Str("remoteAddress", r.RemoteAddr).Msgf("Error Split Remote Address");
      return;
    }
    if (!allowed.Allows(hp->host)) {
      // Set before the answer is written, as headers go out ahead of the body.
      w.Header().Set("Connection", "close");
      http::Error(w, "Forbidden", 403);
      log.Report(kForbidden, r.RemoteAddr, {}, {{"remoteAddress", r.RemoteAddr}});
      return;
    }
    next(w, r);
  };
}

// Makes the same decision as whiteHandler but neither answers nor logs. The two must stay in step,
// or mayGather would sort requests differently from how they are then handled.
bool allowedClient(const AllowList& allowed, std::string_view remoteAddr) {
  auto hp = http::SplitHostPort(remoteAddr);
  return hp && allowed.Allows(hp->host);
}

bool mayGather(const http::ServeMux& mux, const http::Request& r, std::string_view metricsPath,
               const AllowList& allowed) {
  // Compares the pattern the mux chose, not the request's path, so the answer follows the actual
  // routing.
  return mux.Pattern(r) == metricsPath && allowedClient(allowed, r.RemoteAddr);
}

http::Handler rootHandler(std::string metricsPath, std::string templatePath, LogLimiter* log) {
  return [metricsPath = std::move(metricsPath), path = std::move(templatePath), log](http::ResponseWriter& w,
                                                                                       const http::Request& r) {
    const auto failed = [&](const char* format, const errors::Error& err) {
      http::Error(w, "Internal Server Error", 500);
      // The finished message, path included, names the kind for the limiter. It is not in
      // kSummaries, so repeats are summed up as "<message> (not logged one by one)" with "count".
      const std::string message = errors::Sprintf(format, path.c_str());
      if (log) return log->Report(message, r.RemoteAddr, err);
      logger::Log->Error().Err(err).Msg(message);
    };
    // The page is never shown inside another site's frame, where a click
    // could be taken for one on that site. Both forms: older browsers know
    // only the first, the page's own <meta> policy cannot carry the second.
    w.Header().Set("X-Frame-Options", "DENY");
    w.Header().Set("Content-Security-Policy", "frame-ancestors 'none'");
    auto page = loadTemplate(path);
    if (!page) return failed("Error parsing template \"%s\"", page.error());
    const std::map<std::string, std::string> data = {{"MetricsPath", metricsPath}};
    // The page is written while it is being rendered, so both headers above have to be set by now.
    if (errors::Error err = page->Execute(w, data)) failed("Error execute parsing template \"%s\"", err);
  };
}

}  // namespace quorle::handlers
