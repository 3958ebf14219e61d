#include "handlers.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/logger/logger.h"
#include "pkg/logger/testing/capture.h"
#include "platform/http/testing/client.h"
#include "platform/http/testing/recorder.h"
#include "platform/libvirtrpc/testing/fake_daemon.h"
#include "platform/metrics/handler.h"
#include "service.h"

namespace quorle::handlers {
namespace {

namespace fs = std::filesystem;
using http::testing::NewRequest;
using http::testing::ResponseRecorder;

using logger::testing::LineCapture;

// Points Log at a memory writer and gives each test a directory of its own.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLog_ = logger::Log;
    logger_ = logger::newLogger(log_);
    logger::Log = logger_.get();
    dir_ = fs::path(::testing::TempDir()) /
           ("handlers_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    page_ = (dir_ / "index.html").string();
  }
  void TearDown() override {
    logger::Log = savedLog_;
    fs::remove_all(dir_);
  }

  void WritePage(const std::string& text) const { std::ofstream(page_, std::ios::binary) << text; }

  LineCapture log_;
  fs::path dir_;
  std::string page_;  // the template file the index page handlers read

 private:
  logger::Logger* savedLog_ = nullptr;
  std::unique_ptr<logger::Logger> logger_;
};

// An allow-list the test knows to be valid.
AllowList mustParse(const std::string& list) {
  auto parsed = AllowList::Parse(list);
  EXPECT_TRUE(parsed.ok()) << list << ": " << parsed.error().message();
  return parsed ? std::move(parsed.value()) : AllowList();
}

// Events logged at once, with no background thread.
LogLimiterOptions quietRefusals() {
  LogLimiterOptions o;
  o.flushInBackground = false;
  return o;
}

const std::string kPage =
    "<!DOCTYPE html>\n<html><body><a href=\"{{.MetricsPath}}\">Metrics</a></body></html>\n";
const std::string kRendered =
    "<!DOCTYPE html>\n<html><body><a href=\"/metrics\">Metrics</a></body></html>\n";

// What the allow-list option takes: each list either in force (shown in its
// canonical form, as the start-up line logs it) or refused with the entry
// named.
TEST(AllowListTest, Parse) {
  struct Case {
    std::string list;
    std::string inForce;  // "" when refused
    std::string err;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", ""},
      {"127.0.0.1,::1", "127.0.0.1,::1", ""},
      {" 127.0.0.1 ,\t::1 ", "127.0.0.1,::1", ""},
      {"10.0.0.0/24,fd00::/64", "10.0.0.0/24,fd00::/64", ""},
      {"10.0.0.5/24", "10.0.0.0/24", ""},
      {"0.0.0.0/0,::/0", "0.0.0.0/0,::/0", ""},
      {"10.1.2.3/32,::1/128", "10.1.2.3/32,::1/128", ""},
      {"FD00:0:0::1", "fd00::1", ""},
      {"::ffff:10.0.0.2", "10.0.0.2", ""},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", ""},
      {"fe80::1%eth0", "fe80::1%eth0", ""},
      {"localhost", "", "invalid entry \"localhost\": not an IPv4 or IPv6 address or network"},
      {"banana", "", "invalid entry \"banana\": not an IPv4 or IPv6 address or network"},
      {"127.0.0.1,localhost", "", "invalid entry \"localhost\": not an IPv4 or IPv6 address or network"},
      {"[::1]", "", "invalid entry \"[::1]\": not an IPv4 or IPv6 address or network"},
      {"127.0.0.01", "", "invalid entry \"127.0.0.01\": not an IPv4 or IPv6 address or network"},
      {"10.0.0", "", "invalid entry \"10.0.0\": not an IPv4 or IPv6 address or network"},
      {"", "", "invalid entry \"\": empty entry"},
      {"127.0.0.1,", "", "invalid entry \"\": empty entry"},
      {"127.0.0.1,,::1", "", "invalid entry \"\": empty entry"},
      {"0.0.0.0", "", "invalid entry \"0.0.0.0\": no client has this address; for every IPv4 client write 0.0.0.0/0"},
      {"::", "", "invalid entry \"::\": no client has this address; for every IPv6 client write ::/0"},
      {"10.0.0.0/33", "", "invalid entry \"10.0.0.0/33\": prefix length out of range (0 to 32)"},
      {"fd00::/129", "", "invalid entry \"fd00::/129\": prefix length out of range (0 to 128)"},
      {"10.0.0.0/", "", "invalid entry \"10.0.0.0/\": the prefix length after \"/\" must be a number of bits"},
      {"10.0.0.0/08", "", "invalid entry \"10.0.0.0/08\": the prefix length after \"/\" must be a number of bits"},
      {"10.0.0.0/x", "", "invalid entry \"10.0.0.0/x\": the prefix length after \"/\" must be a number of bits"},
      {"fe80::%eth0/64", "", "invalid entry \"fe80::%eth0/64\": a network has no zone"},
      {"fe80::1%", "", "invalid entry \"fe80::1%\": not an IPv4 or IPv6 address or network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.list + "\"");
    auto parsed = AllowList::Parse(c.list);
    if (!c.err.empty()) {
      ASSERT_FALSE(parsed.ok()) << parsed->String();
      EXPECT_EQ(parsed.error().message().substr(0, c.err.size()), c.err);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->String(), c.inForce);
  }
}

// Which peers a list lets in, the peer's host as the server reports it.
TEST(AllowListTest, Allows) {
  struct Case {
    std::string list;
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "::1", false},
      {"127.0.0.1", "::ffff:127.0.0.1", true},  // an IPv4 peer seen through IPv6
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", true},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"::1", "127.0.0.1", false},
      {"10.0.0.0/24", "10.0.0.0", true},
      {"10.0.0.0/24", "10.0.0.255", true},
      {"10.0.0.0/24", "10.0.1.0", false},
      {"10.0.0.0/24", "::ffff:10.0.0.7", true},
      {"10.0.0.128/25", "10.0.0.127", false},
      {"10.0.0.128/25", "10.0.0.128", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "192.0.2.1", false},  // IPv4 peers match IPv4 entries only
      {"fd00::/64", "fd00::abcd", true},
      {"fd00::/64", "fd00:0:0:1::1", false},
      {"fe80::1%eth0", "fe80::1%eth0", true},
      {"fe80::1%eth0", "fe80::1%eth1", false},
      {"fe80::1%eth0", "fe80::1", false},
      {"fe80::/10", "fe80::1%eth1", true},
      {"127.0.0.1", "localhost", false},
      {"127.0.0.1", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " vs " + c.host);
    EXPECT_EQ(mustParse(c.list).Allows(c.host), c.allowed);
  }
}

// ---- Log limiter --------------------------------------------------------------

// A clock the test moves by hand. The limiter's background thread sleeps on
// it, and the test sees it asleep. Must outlive the limiter it is given to.
class ManualClock {
 public:
  using TimePoint = LimiterClock::TimePoint;

  LimiterClock Clock() {
    return {[this] {
              std::lock_guard<std::mutex> lock(mu_);
              return now_;
            },
            [this](TimePoint until, std::stop_token stop) {
              std::unique_lock<std::mutex> lock(mu_);
              ++sleepers_;
              changed_.notify_all();
              changed_.wait(lock, stop, [&] { return now_ >= until; });
              --sleepers_;
              changed_.notify_all();
              return stop.stop_requested();
            }};
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
    changed_.notify_all();
  }
  // Waits (at most 30 s) until `n` threads sleep on the clock; whether they do.
  bool AwaitSleepers(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return sleepers_ == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  // A century past the steady clock's zero, far beyond its reading: code
  // that reads the steady clock instead of this one is seen.
  TimePoint now_{std::chrono::hours(24 * 365 * 100)};
  size_t sleepers_ = 0;
};

// The first line of each kind in an interval is written; the others are
// counted, and one line per kind sums them up with the hosts they came from
// once the interval is over. A new interval starts afresh, and one without
// repeats needs no summary.
TEST_F(HandlersTest, LimiterWritesTheFirstLineOfEachKindThenACount) {
  ManualClock clock;
  LogLimiterOptions o = quietRefusals();
  o.interval = std::chrono::seconds(10);
  o.clock = clock.Clock();
  LogLimiter limiter(o);
  const auto forbidden = [&](const std::string& addr) {
    limiter.Report(kForbidden, addr, {}, {{"remoteAddress", addr}});
  };
  const errors::Error boom = errors::Error::New("boom");

  for (int i = 0; i < 1000; ++i) forbidden("10.0.0.5:" + std::to_string(40000 + i));
  forbidden("10.0.0.6:1");
  forbidden("[::1]:2");
  for (int i = 0; i < 3; ++i) limiter.Report("get domains interfaces states failed", "", boom);
  limiter.Report("error encoding and sending metric family:", "10.0.0.7:9", boom, {{"remoteAddress", "10.0.0.7:9"}});
  clock.Advance(std::chrono::milliseconds(9999));
  limiter.Flush();  // the interval is not over yet
  EXPECT_EQ(log_.Untimed(), (std::vector<std::string>{
                                " [ERR] (Forbidden) remoteAddress=10.0.0.5:40000\n",
                                " [ERR] (get domains interfaces states failed) error=boom\n",
                                " [ERR] (error encoding and sending metric family:) error=boom remoteAddress=10.0.0.7:9\n",
                            }));

  log_.Clear();
  clock.Advance(std::chrono::milliseconds(1));
  limiter.Flush();
  limiter.Flush();  // once only
  EXPECT_EQ(log_.Untimed(), (std::vector<std::string>{
                                " [ERR] (Forbidden requests not logged one by one) interval=10s refusals=1001 "
                                "remoteHosts=10.0.0.5,10.0.0.6,::1\n",
                                " [ERR] (failed gathers not logged one by one) failures=2 interval=10s\n",
                            }));

  log_.Clear();
  forbidden("10.0.0.6:3");
  clock.Advance(std::chrono::seconds(10));
  forbidden("10.0.0.6:4");
  EXPECT_EQ(log_.Untimed(), (std::vector<std::string>{
                                " [ERR] (Forbidden) remoteAddress=10.0.0.6:3\n",
                                " [ERR] (Forbidden) remoteAddress=10.0.0.6:4\n",
                            }));
}

// Whatever clients do, an interval costs at most a line and a summary of
// bounded length per kind: every kind of the service and more kinds than
// the limiter tells apart, each from 100,000 addresses with megabyte texts.
TEST_F(HandlersTest, LimiterBoundsTheBytesOfAnInterval) {
  ManualClock clock;
  LogLimiterOptions o = quietRefusals();
  o.interval = std::chrono::seconds(1);
  o.maxKinds = 12;
  o.clock = clock.Clock();
  const std::string huge(1 << 20, 'x');
  const errors::Error hugeErr = errors::Error::New(huge);
  std::vector<std::string> kinds = {std::string(kForbidden),
                                    std::string(kAuthenticationFailed),
                                    std::string(kRequestLimited),
                                    "get domains interfaces states failed",
                                    "label too long, interfaces left out",
                                    "error gathering metrics:",
                                    "error encoding and sending metric family:"};
  for (int i = 0; kinds.size() < 2 * o.maxKinds; ++i) kinds.push_back("unknown kind " + std::to_string(i));
  {
    LogLimiter limiter(o);
    for (int i = 0; i < 100000; ++i) {
      const std::string addr = "[fd00::" + std::to_string(i % 65536) + ":" + std::to_string(i / 65536) + "]:80";
      const std::string& kind = kinds[static_cast<size_t>(i) % kinds.size()];
      limiter.Report(kind, addr, hugeErr, {{"remoteAddress", addr}, {"reason", huge}, {"limit", huge}});
    }
    clock.Advance(std::chrono::seconds(1));
    limiter.Flush();
  }
  size_t bytes = 0;
  for (const std::string& line : log_.Lines()) bytes += line.size();
  // The kinds told apart, "other" among them.
  const size_t bound = o.maxKinds * (kLimitedLineBytes + kLimitedSummaryBytes);
  EXPECT_LE(bytes, bound);
  EXPECT_EQ(log_.With("not logged one by one").size(), o.maxKinds) << "a summary per kind, \"other\" included";
  auto first = log_.With("(Forbidden) ");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("...(1048576 bytes)"), std::string::npos) << "a long text is cut";
  EXPECT_EQ(log_.With("(other (not logged one by one)) count=").size(), 1u);
  std::cout << "one interval of 100,000 events of " << kinds.size() << " kinds: " << bytes << " bytes (bound "
            << bound << ")\n";
}

// The summary is not lost when no event follows: the background thread
// writes it when the interval ends, not before, and the limiter writes what
// is pending when it goes.
TEST_F(HandlersTest, LimiterSummaryWithoutALaterEvent) {
  {
    ManualClock clock;
    LogLimiterOptions o;
    o.interval = std::chrono::seconds(10);
    o.clock = clock.Clock();
    LogLimiter limiter(o);
    limiter.Report(kForbidden, "10.0.0.5:1", {}, {{"remoteAddress", "10.0.0.5:1"}});
    limiter.Report(kForbidden, "10.0.0.5:2", {}, {{"remoteAddress", "10.0.0.5:2"}});
    // Asleep until the interval ends: nothing summed up yet, even a
    // millisecond before its end.
    ASSERT_TRUE(clock.AwaitSleepers(1)) << "the background thread never waits for the interval's end";
    clock.Advance(std::chrono::milliseconds(9999));
    ASSERT_TRUE(clock.AwaitSleepers(1));
    EXPECT_TRUE(log_.With("not logged one by one").empty()) << "summed up before the interval ended";
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(clock.AwaitSleepers(0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log_.With("not logged one by one").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(log_.Untimed(), (std::vector<std::string>{
                                  " [ERR] (Forbidden) remoteAddress=10.0.0.5:1\n",
                                  " [ERR] (Forbidden requests not logged one by one) interval=10s refusals=1 "
                                  "remoteHosts=10.0.0.5\n",
                              }));
  }
  log_.Clear();
  {
    LogLimiter limiter(quietRefusals());  // a minute: ends long after the test
    for (const char* addr : {"10.0.0.5:1", "10.0.0.5:2", "10.0.0.5:3"}) {
      limiter.Report(kForbidden, addr, {}, {{"remoteAddress", addr}});
    }
  }
  EXPECT_EQ(log_.Untimed(), (std::vector<std::string>{
                                " [ERR] (Forbidden) remoteAddress=10.0.0.5:1\n",
                                " [ERR] (Forbidden requests not logged one by one) interval=60s refusals=2 "
                                "remoteHosts=10.0.0.5\n",
                            }));
}

// The server's limits and failed authentications are reported through the
// limiter; limits are also counted by bound, at most kMaxLimitReasons of
// them told apart.
TEST_F(HandlersTest, LimitsAndFailedAuthenticationsAreLimitedAndCounted) {
  LogLimiter limiter(quietRefusals());
  auto counter = std::make_shared<LimitCounter>();
  metrics::Registry registry;
  ASSERT_FALSE(registry.Register(counter));
  auto onLimit = LimitReport(limiter, *counter);
  for (int i = 0; i < 5; ++i) onLimit("10.0.0.5:" + std::to_string(i), "too many requests from this address");
  onLimit("10.0.0.6:1", "connection limit");
  for (size_t i = 0; i < kMaxLimitReasons + 3; ++i) onLimit("10.0.0.7:1", "bound " + std::to_string(i));
  auto onAuth = AuthFailureReport(limiter);
  http::Request r = NewRequest("GET", "/metrics");
  r.RemoteAddr = "10.0.0.8:5";
  onAuth(r, "wrong password for \"prometheus\"");
  onAuth(r, "no credentials");

  EXPECT_EQ(log_.Untimed(), (std::vector<std::string>{
                                " [ERR] (request limited) limit=\"too many requests from this address\" "
                                "remoteAddress=10.0.0.5:0\n",
                                " [ERR] (authentication failed) reason=\"wrong password for \\\"prometheus\\\"\" "
                                "remoteAddress=10.0.0.8:5\n",
                            }));
  metrics::Gathered gathered = registry.Gather({});
  ASSERT_FALSE(gathered.Err) << gathered.Err.message();
  ASSERT_EQ(gathered.Families.size(), 1u);
  EXPECT_EQ(gathered.Families[0].Name, "quorle_exporter_http_limited_total");
  std::map<std::string, double> counts;
  for (const metrics::Metric& m : gathered.Families[0].Metrics) counts[m.labelValue(0)] = m.value();
  EXPECT_EQ(counts.size(), kMaxLimitReasons);
  EXPECT_EQ(counts["too many requests from this address"], 5);
  EXPECT_EQ(counts["connection limit"], 1);
  // Two reasons before them, and the last place is "other"'s.
  const double toldApart = static_cast<double>(kMaxLimitReasons - 1 - 2);
  EXPECT_EQ(counts["other"], static_cast<double>(kMaxLimitReasons + 3) - toldApart)
      << "reasons beyond the bound are counted together";
}

// A remote address the filter cannot split (a real server never hands one
// over) is answered 500 and logged with the split error.
TEST_F(HandlersTest, UnsplittableRemoteAddressIs500) {
  bool called = false;
  const AllowList allowed = mustParse("10.0.0.5");
  LogLimiter refusals(quietRefusals());
  http::Handler h =
      whiteHandler(allowed, refusals, [&](http::ResponseWriter&, const http::Request&) { called = true; });
  for (const std::string addr : {"10.0.0.5", "::1"}) {
    SCOPED_TRACE(addr);
    log_.Clear();
    ResponseRecorder w;
    http::Request r = NewRequest("GET", "/");
    r.RemoteAddr = addr;
    h(w, r);
    EXPECT_FALSE(called);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_EQ(w.Body(), "Internal Server Error\n");
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
    std::string why = addr == "::1" ? "too many colons in address" : "missing port in address";
    EXPECT_EQ(log_.Untimed(), std::vector<std::string>{" [ERR] (Error Split Remote Address) error=\"address " +
                                                     addr + ": " + why + "\" remoteAddress=" + addr + "\n"});
  }
}

// The filter hands the request and the writer on unchanged.
TEST_F(HandlersTest, AllowedRequestReachesNextUnchanged) {
  const AllowList allowed = mustParse("192.0.2.1");
  LogLimiter refusals(quietRefusals());
  const http::Request* seen = nullptr;
  http::ResponseWriter* seenWriter = nullptr;
  http::Handler h = whiteHandler(allowed, refusals, [&](http::ResponseWriter& w, const http::Request& r) {
    seen = &r;
    seenWriter = &w;
    w.WriteHeader(204);
  });
  ResponseRecorder w;
  http::Request r = NewRequest("PUT", "/x?y=1");
  h(w, r);
  EXPECT_EQ(seen, &r);
  EXPECT_EQ(seenWriter, &w);
  EXPECT_EQ(w.Code(), 204);
  EXPECT_TRUE(log_.Untimed().empty());
}

// ---- End to end over loopback ---------------------------------------------

// One request from a client bound to `clientHost`, and the address the
// server saw it come from.
struct Reply {
  http::testing::ClientResponse response;
  std::string localAddr;
};

errors::Result<Reply> fetch(const std::string& clientHost, const std::string& serverHost, uint16_t port,
                            const std::string& target) {
  auto conn = http::testing::Conn::Dial(serverHost, port, clientHost);
  if (!conn) return conn.error();
  if (auto err = (*conn)->Send("GET " + target + " HTTP/1.1\r\nHost: test\r\n\r\n")) return err;
  auto response = (*conn)->ReadResponse();
  if (!response) return response.error();
  return Reply{std::move(response.value()), (*conn)->LocalAddr()};
}

// The service as the binary starts it (main's wiring: the allow-list, the
// routes, the server's options), over a fake daemon and a fresh registry,
// with the index page read from `page`, served by a real server on a
// loopback address.
class Service {
 public:
  Service(const std::string& listen, const std::string& page, const std::string& allowHost) {
    service::Tuning tuning;
    tuning.limiter = quietRefusals();
    tuning.templatePath = page;
    svc_ = std::make_unique<service::Service>(
        service::Options{.listenAddress = listen,
                         .metricsPath = "/metrics",
                         .libvirtURI = daemon_.SocketPath(),
                         .driver = "test:///default",
                         .allowHost = allowHost,
                         .webConfigFile = ""},
        std::move(tuning));
    errors::Error err = svc_->Start();
    EXPECT_FALSE(err) << err.message();
    if (err) return;
    err = svc_->Server().Listen();
    EXPECT_FALSE(err) << err.message();
    if (err) return;
    serving_ = std::thread([this] { svc_->Server().Serve(); });
  }
  ~Service() {
    if (serving_.joinable()) {
      svc_->Server().Shutdown();
      serving_.join();
    }
  }
  uint16_t Port() { return svc_->Server().Port(); }
  const http::ServeMux& Routes() const { return svc_->Routes(); }
  metrics::Registry& Registry() { return svc_->Registry(); }

 private:
  libvirtrpc::testing::FakeDaemon daemon_;  // outlives the service's session
  std::unique_ptr<service::Service> svc_;
  std::thread serving_;
};

// The sum of the series of `family` in `gathered`; -1 when it has none.
double familyTotal(const metrics::Gathered& gathered, const std::string& family) {
  for (const metrics::MetricFamily& f : gathered.Families) {
    if (f.Name != family) continue;
    double total = 0;
    for (const metrics::Metric& m : f.Metrics) total += m.value();
    return total;
  }
  return -1;
}

// The value of the series of the family whose help text is `help` whose
// labels read `labels` ("" for none), from a text exposition.
std::string sample(const std::string& exposition, const std::string& help, const std::string& labels) {
  std::string helpLine = " " + help + "\n";
  size_t at = exposition.find(helpLine);
  if (at == std::string::npos) return "no family";
  size_t start = exposition.rfind("# HELP ", at) + 7;
  std::string name = exposition.substr(start, at - start);
  std::string series = "\n" + name + labels + " ";
  size_t s = exposition.find(series);
  if (s == std::string::npos) return "no series";
  s += series.size();
  return exposition.substr(s, exposition.find('\n', s) - s);
}

TEST_F(HandlersTest, AllowListEndToEnd) {
  WritePage(kPage);
  struct Case {
    std::string name;
    std::string allow;
    std::string listen;      // server address
    std::string serverHost;  // where the client connects
    std::string clientHost;  // where the client binds
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"default list, IPv4 loopback", "127.0.0.1", "127.0.0.1:0", "127.0.0.1", "127.0.0.1", true},
      {"default list, IPv6 loopback", "127.0.0.1", "[::1]:0", "::1", "::1", false},
      {"both loopbacks, IPv4", "127.0.0.1,::1", "127.0.0.1:0", "127.0.0.1", "127.0.0.1", true},
      {"both loopbacks, IPv6", "127.0.0.1,::1", "[::1]:0", "::1", "::1", true},
      {"entries are trimmed", "127.0.0.1, 127.0.0.2", "127.0.0.1:0", "127.0.0.1", "127.0.0.2", true},
      {"no prefix match", "127.0.0.10", "127.0.0.1:0", "127.0.0.1", "127.0.0.1", false},
      {"an IPv4 network", "127.0.0.0/8", "127.0.0.1:0", "127.0.0.1", "127.0.0.2", true},
      {"outside the network", "127.0.1.0/24", "127.0.0.1:0", "127.0.0.1", "127.0.0.2", false},
      {"an IPv6 network", "::/127", "[::1]:0", "::1", "::1", true},
      {"IPv4 client of a dual-stack listener", "127.0.0.1", ":0", "127.0.0.1", "127.0.0.1", true},
      {"IPv4-mapped entry", "::ffff:127.0.0.1", "127.0.0.1:0", "127.0.0.1", "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AllowList allowed = mustParse(c.allow);
    Service service(c.listen, page_, c.allow);
    log_.Clear();  // the start-up's lines

    auto index = fetch(c.clientHost, c.serverHost, service.Port(), "/");
    ASSERT_TRUE(index.ok()) << index.error().message();
    auto scrape = fetch(c.clientHost, c.serverHost, service.Port(), "/metrics");
    ASSERT_TRUE(scrape.ok()) << scrape.error().message();
    EXPECT_EQ(allowedClient(allowed, scrape->localAddr), c.allowed);

    if (c.allowed) {
      EXPECT_EQ(index->response.Status, 200);
      EXPECT_EQ(index->response.Body, kRendered);
      EXPECT_EQ(index->response.Header.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(scrape->response.Status, 200);
      EXPECT_EQ(sample(scrape->response.Body, "Current number of scrapes being served.", ""), "1");
      EXPECT_TRUE(log_.Untimed().empty());
      continue;
    }

    for (const Reply* reply : {&index.value(), &scrape.value()}) {
      EXPECT_EQ(reply->response.Status, 403);
      EXPECT_EQ(reply->response.Body, "Forbidden\n");
      EXPECT_EQ(reply->response.Header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply->response.Header.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(reply->response.Header.Get("Connection"), "close") << "a refused client's connection ends";
    }
    // The first refusal is logged; the second, in the same interval, is only
    // counted.
    EXPECT_EQ(log_.Untimed(), std::vector<std::string>{" [ERR] (Forbidden) remoteAddress=" + index->localAddr + "\n"});

    // The refused scrape was neither counted nor shown in flight.
    metrics::Gathered gathered = service.Registry().Gather({});
    ASSERT_FALSE(gathered.Err) << gathered.Err.message();
    EXPECT_EQ(familyTotal(gathered, "promhttp_metric_handler_requests_total"), 0);
    EXPECT_EQ(familyTotal(gathered, "promhttp_metric_handler_requests_in_flight"), 0);
  }
}

// Only what reaches the scrape handler may block for long: the metrics path
// from a client on the allow-list, for whatever route pattern it is.
TEST_F(HandlersTest, MayGatherOnlyAllowedScrapes) {
  struct Case {
    const char* name;
    std::string path;     // the metrics path mounted
    std::string target;
    std::string remote;
    bool want;
  };
  const std::vector<Case> cases = {
      {"scrape", "/metrics", "/metrics?x=1", "127.0.0.1:4000", true},
      {"refused scrape", "/metrics", "/metrics", "10.0.0.9:4000", false},
      {"unsplittable address", "/metrics", "/metrics", "127.0.0.1", false},
      {"index page", "/metrics", "/", "127.0.0.1:4000", false},
      {"trailing slash is the index", "/metrics", "/metrics/", "127.0.0.1:4000", false},
      {"redirect", "/metrics", "//metrics", "127.0.0.1:4000", false},
      {"below a subtree path", "/m/", "/m/x", "127.0.0.1:4000", true},
      {"subtree redirect", "/m/", "/m", "127.0.0.1:4000", false},
  };
  const AllowList allowed = mustParse("127.0.0.1");
  LogLimiter refusals(quietRefusals());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ServeMux mux;
    ASSERT_FALSE(mux.Handle(c.path, whiteHandler(allowed, refusals, [](http::ResponseWriter&, const http::Request&) {})));
    ASSERT_FALSE(mux.Handle("/", whiteHandler(allowed, refusals, rootHandler(c.path, page_))));
    http::Request r = NewRequest("GET", c.target);
    r.RemoteAddr = c.remote;
    EXPECT_EQ(mayGather(mux, r, c.path, allowed), c.want);
  }
}

// ---- Index page -------------------------------------------------------------

// Every path but the metrics path, with any method, gets the page.
TEST_F(HandlersTest, IndexPageForEveryOtherPathAndMethod) {
  WritePage(kPage);
  Service service("127.0.0.1:0", page_, "192.0.2.1");  // the recorder's client
  log_.Clear();  // the start-up's lines
  const http::ServeMux& mux = service.Routes();

  for (const std::string path : {"/", "/index.html", "/metrics/", "/favicon.ico", "/a/b?c=d"}) {
    for (const std::string method : {"GET", "POST", "HEAD", "DELETE", "OPTIONS"}) {
      SCOPED_TRACE(method + " " + path);
      ResponseRecorder w;
      mux.ServeHTTP(w, NewRequest(method, path));
      EXPECT_EQ(w.Code(), 200);
      EXPECT_EQ(w.Body(), kRendered);
      EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/html; charset=utf-8");
      // Never framed by another site's page.
      EXPECT_EQ(w.ResultHeader().Get("X-Frame-Options"), "DENY");
      EXPECT_EQ(w.ResultHeader().Get("Content-Security-Policy"), "frame-ancestors 'none'");
    }
  }
  EXPECT_TRUE(log_.Untimed().empty());
}

TEST_F(HandlersTest, IndexPageRendering) {
  struct Case {
    std::string name;
    std::string page;
    std::string metricsPath;
    int status;
    std::string contentType;
    std::string body;
    std::vector<std::string> log;  // after the timestamp; PATH stands for the template path
  };
  const std::string kExecFailed = " [ERR] (Error execute parsing template \"PATH\") error=";
  const std::vector<Case> cases = {
      {"empty template", "", "/metrics", 200, "", "", {}},
      {"unescaped path", "<!DOCTYPE html>\n{{.MetricsPath}}", "/m<b>\"&", 200, "text/html; charset=utf-8",
       "<!DOCTYPE html>\n/m<b>\"&", {}},
      {"unknown field before any output", "{{.Foo}}<p>never</p>", "/metrics", 500,
       "text/plain; charset=utf-8", "Internal Server Error\n",
       {kExecFailed +
        "\"template: index.html:1:2: executing \\\"index.html\\\" at <.Foo>: can't evaluate field Foo\"\n"}},
      {"unknown field after text", "<!DOCTYPE html>\n<p>{{.MetricsPath}} {{.Foo}}</p>", "/metrics", 200,
       "text/html; charset=utf-8", "<!DOCTYPE html>\n<p>/metrics Internal Server Error\n",
       {kExecFailed +
        "\"template: index.html:2:22: executing \\\"index.html\\\" at <.Foo>: can't evaluate field Foo\"\n"}},
      {"syntax error", "<p>\n{{.MetricsPath</p>", "/metrics", 500, "text/plain; charset=utf-8",
       "Internal Server Error\n",
       {" [ERR] (Error parsing template \"PATH\") error=\"template: index.html:2: unclosed action\"\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePage(c.page);
    log_.Clear();
    ResponseRecorder w;
    rootHandler(c.metricsPath, page_)(w, NewRequest("GET", "/"));
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), c.contentType);
    std::vector<std::string> want;
    for (std::string line : c.log) want.push_back(line.replace(line.find("PATH"), 4, page_));
    EXPECT_EQ(log_.Untimed(), want);
    // A 500 after part of the page leaves the status as the first write
    // fixed it; the server notes the superfluous change.
    bool partial = c.status == 200 && !c.log.empty();
    EXPECT_EQ(w.Warnings().size(), partial ? 1u : 0u);
  }
}

// A missing template answers 500 until the file is back; no restart needed.
TEST_F(HandlersTest, MissingTemplateThenRestored) {
  http::Handler page = rootHandler("/metrics", page_);
  ResponseRecorder missing;
  page(missing, NewRequest("GET", "/"));
  EXPECT_EQ(missing.Code(), 500);
  EXPECT_EQ(missing.Body(), "Internal Server Error\n");
  http::HeaderMap h = missing.ResultHeader();
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(h.Get("Content-Length"), "22");
  EXPECT_EQ(log_.Untimed(), std::vector<std::string>{" [ERR] (Error parsing template \"" + page_ +
                                                   "\") error=\"open " + page_ +
                                                   ": no such file or directory\"\n"});

  WritePage(kPage);
  log_.Clear();
  ResponseRecorder restored;
  page(restored, NewRequest("GET", "/"));
  EXPECT_EQ(restored.Code(), 200);
  EXPECT_EQ(restored.Body(), kRendered);
  EXPECT_TRUE(log_.Untimed().empty());

  // And a change shows on the next request.
  WritePage("<!DOCTYPE html>changed");
  ResponseRecorder changed;
  page(changed, NewRequest("GET", "/"));
  EXPECT_EQ(changed.Body(), "<!DOCTYPE html>changed");
}

// Through the limiter, a broken template that fails every request writes
// its line once an interval; the others are counted.
TEST_F(HandlersTest, MissingTemplateThroughTheLimiter) {
  LogLimiter limiter(quietRefusals());
  http::Handler page = rootHandler("/metrics", page_, &limiter);
  for (int i = 0; i < 3; ++i) {
    ResponseRecorder w;
    http::Request r = NewRequest("GET", "/");
    r.RemoteAddr = "10.0.0.5:" + std::to_string(i);
    page(w, r);
    EXPECT_EQ(w.Code(), 500);
  }
  EXPECT_EQ(log_.Untimed(), std::vector<std::string>{" [ERR] (Error parsing template \"" + page_ +
                                                   "\") error=\"open " + page_ +
                                                   ": no such file or directory\"\n"});
}

TEST_F(HandlersTest, UnreadableTemplateIs500) {
  fs::create_directories(page_);  // a directory opens but cannot be read
  ResponseRecorder w;
  rootHandler("/metrics", page_)(w, NewRequest("GET", "/"));
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Body(), "Internal Server Error\n");
  EXPECT_EQ(log_.Untimed(), std::vector<std::string>{" [ERR] (Error parsing template \"" + page_ +
                                                   "\") error=\"read " + page_ + ": is a directory\"\n"});
}

// The page shipped in static/ renders from "../static/index.html" as the
// service finds it from its working directory. The source tree is found by
// the path the build gives, so the test runs from anywhere (ctest runs it in
// the repository root, a developer perhaps in build/).
TEST_F(HandlersTest, ShippedPage) {
  fs::path saved = fs::current_path();
  fs::current_path(fs::path(QUORLE_SOURCE_DIR) / "static");
  ResponseRecorder w;
  rootHandler("/metrics")(w, NewRequest("GET", "/"));
  fs::current_path(saved);

  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.Body().find("<title>quorle-exporter</title>"), std::string::npos);
  EXPECT_NE(w.Body().find("href=\"/metrics\""), std::string::npos);
  EXPECT_EQ(w.Body().find("{{"), std::string::npos);
  EXPECT_TRUE(log_.Untimed().empty());
}

}  // namespace
}  // namespace quorle::handlers
