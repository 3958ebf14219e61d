/*
 * Checks the exposition handler and its instrumentation by calling them as plain functions with
 * hand-made requests and inspecting what a fake or recording writer received. Each test fills its
 * own registry with small collectors, builds a handler over it, and compares status, headers, body
 * and logged errors with exact text. The handler keeps a reference to the registry, so the
 * registry has to stay alive as long as the handler is called. Tests of the scrape counter read it
 * from a later page or from a direct Gather, because a scrape is counted only after its own page
 * is done.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>

#include "platform/http/testing/recorder.h"
#include "platform/metrics/exposition.h"
#include "platform/metrics/handler.h"
#include "platform/metrics/testutil.h"

namespace quorle::metrics {
namespace {

using testing::FakeResponse;
using testing::FuncCollector;
using testing::MustMetric;
using testing::Gunzip;
using testing::StaticCollector;


// Owned copies of what ErrorLog was given: it receives a view and references, which need not stay
// valid after the call returns.
struct LoggedError {
  std::string what;
  std::string err;
  std::string remoteAddr;  // of the request it befell
};

// A registry with one counter family, a handler over it, and the error log.
class HandlerTest : public ::testing::Test {
 protected:
  // The collector hands out "b" before "a" while kText lists "a" first, so a page that matches
  // also shows that the metrics were put in label order on the way. Register returns an error that
  // tests true on failure, hence ASSERT_FALSE.
  void SetUp() override {
    auto d = Desc::New("t_total", "Traffic.", {"VM"}, {});
    ASSERT_FALSE(registry_.Register(StaticCollector(
        {d}, {MustMetric(d, ValueType::Counter, 2, {"b"}), MustMetric(d, ValueType::Counter, 1, {"a"})})));
  }

  // The handler refers to registry_ and its log callback to this fixture, so it must not outlive
  // the test. Each call makes a new handler with no remembered page size, so its first request
  // takes the first-scrape sizing path.
  http::Handler handler(bool disableCompression = false) {
    HandlerOpts opts;
    opts.ErrorLog = [this](const http::Request& r, std::string_view what, const errors::Error& err) {
      logged_.push_back({std::string(what), err.message(), r.RemoteAddr});
    };
    opts.DisableCompression = disableCompression;
    return HandlerFor(registry_, opts);
  }

  // An empty argument leaves the header out altogether instead of sending it with an empty value.
  static http::Request request(std::string accept = "", std::string acceptEncoding = "") {
    http::Request r;
    r.Method = "GET";
    r.Path = r.RequestURI = "/metrics";
    r.RemoteAddr = "192.0.2.7:40000";
    if (!accept.empty()) r.Header.Add("Accept", accept);
    if (!acceptEncoding.empty()) r.Header.Add("Accept-Encoding", acceptEncoding);
    return r;
  }

  // Adds a collector whose metric has no registered descriptor.
  void breakGathering() {
    auto stranger = Desc::New("stranger", "help", {}, {});
    // The collector describes nothing, so registration has nothing to object to and succeeds; the
    // failure appears only when a gather meets the undeclared metric.
    ASSERT_FALSE(registry_.Register(std::make_shared<FuncCollector>(
        std::vector<DescPtr>{}, [stranger](const MetricSink& sink) {
          sink(MustMetric(stranger, ValueType::Gauge, 1, {}));
        })));
  }

  Registry registry_;
  std::vector<LoggedError> logged_;
};

constexpr std::string_view kText =
    "# HELP t_total Traffic.\n"
    "# TYPE t_total counter\n"
    "t_total{VM=\"a\"} 1\n"
    "t_total{VM=\"b\"} 2\n";

TEST_F(HandlerTest, TextByDefault) {
  FakeResponse w;
  handler()(w, request());
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(w.sentHeader().Has("Content-Encoding"));
  EXPECT_EQ(w.body, kText);
  EXPECT_TRUE(logged_.empty());
}

// The last row asks for a format the handler does not offer and gets plain text, not a refusal.
TEST_F(HandlerTest, NegotiatedFormats) {
  struct Case {
    std::string accept;
    Format want;
  } cases[] = {
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       Format::ProtoDelimited},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       Format::ProtoText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
       Format::ProtoCompactText},
      {"application/openmetrics-text", Format::Text},
  };
  for (const auto& c : cases) {
    FakeResponse w;
    handler()(w, request(c.accept));
    EXPECT_EQ(w.sentHeader().Get("Content-Type"), ContentType(c.want)) << c.accept;
    EXPECT_FALSE(w.body.empty());
  }
}

// The first line alone would select text, as the last row of NegotiatedFormats shows. Only a
// handler that joins the values of both lines into one list finds the protocol-buffer entry in the
// second.
TEST_F(HandlerTest, AcceptOverSeveralHeaderLines) {
  http::Request r = request("application/openmetrics-text");
  r.Header.Add("Accept",
               "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited");
  FakeResponse w;
  handler()(w, r);
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), ContentType(Format::ProtoDelimited));
}

// The last row shows DisableCompression winning over a client that accepts gzip. Compressed bodies
// are compared after unpacking, so the test does not depend on the exact bytes the compressor
// produces.
TEST_F(HandlerTest, Gzip) {
  struct Case {
    std::string acceptEncoding;
    bool disabled;
    bool gzipped;
  } cases[] = {
      {"gzip, deflate", false, true}, {"gzip;q=0", false, true}, {"GZIP", false, false},
      {"x-gzip", false, false},       {"", false, false},        {"gzip", true, false},
  };
  for (const auto& c : cases) {
    FakeResponse w;
    handler(c.disabled)(w, request("", c.acceptEncoding));
    EXPECT_EQ(w.status(), 200);
    if (c.gzipped) {
      EXPECT_EQ(w.sentHeader().Get("Content-Encoding"), "gzip") << c.acceptEncoding;
      EXPECT_EQ(Gunzip(w.body), kText) << c.acceptEncoding;
    } else {
      EXPECT_FALSE(w.sentHeader().Has("Content-Encoding")) << c.acceptEncoding;
      EXPECT_EQ(w.body, kText) << c.acceptEncoding;
    }
  }
}

TEST_F(HandlerTest, GatheringErrorIsA500) {
  breakGathering();
  FakeResponse w;
  w.Header().Set("Content-Encoding", "gzip");  // set by an outer layer: must go
  // The client accepts gzip, yet the answer is expected plain: the gathering error returns before
  // the encoding is negotiated.
  handler()(w, request("", "gzip"));
  EXPECT_EQ(w.status(), 500);
  EXPECT_FALSE(w.sentHeader().Has("Content-Encoding"));
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeader().Get("X-Content-Type-Options"), "nosniff");
  const std::string err =
      "collected metric stranger with unregistered descriptor Desc{fqName: \"stranger\", help: "
      "\"help\", constLabels: {}, variableLabels: []}";
  // The handler's message has no newline at its end; the expected one is added by http::Error.
  EXPECT_EQ(w.body, "An error has occurred while serving metrics:\n\n" + err + "\n");
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].what, "error gathering metrics:");
  EXPECT_EQ(logged_[0].err, err);
}

TEST_F(HandlerTest, EncodingErrorEndsTheResponse) {
  for (bool gzip : {false, true}) {
    logged_.clear();
    FakeResponse w;
    // The writer takes five bytes and then fails. Both bodies are longer than that: kText plainly,
    // and a gzip member has 18 bytes of header and trailer alone. The status stays 200 because it
    // is settled before the body fails, and the handler returns without calling Send, so there is
    // a single log entry.
    w.failAfter = 5;
    handler()(w, request("", gzip ? "gzip" : ""));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body.size(), 5u);
    ASSERT_EQ(logged_.size(), 1u) << gzip;
    EXPECT_EQ(logged_[0].what, "error encoding and sending metric family:");
    EXPECT_EQ(logged_[0].err, "connection reset by peer");
    EXPECT_EQ(logged_[0].remoteAddr, "192.0.2.7:40000") << "the failure names its scrape";
  }
}

// The page is sent before the handler returns, so that a failed send is
// reported like any other failed write: once, with the socket's error.
TEST_F(HandlerTest, FailedSendIsLoggedOnce) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "text");
    logged_.clear();
    FakeResponse w;
    // Here the body is accepted and only Send fails. The capital C tells this error from the
    // lower-case one that a failed write gives in the test above.
    w.sendError = errors::Error::New("Connection reset by peer");
    handler()(w, request("", gzip ? "gzip" : ""));
    EXPECT_EQ(w.sends, 1);
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_EQ(logged_[0].what, "error encoding and sending metric family:");
    EXPECT_EQ(logged_[0].err, "Connection reset by peer");
  }
  // The counterpart without a failure: the page is still sent exactly once, and nothing is logged.
  logged_.clear();
  FakeResponse ok;
  handler()(ok, request());
  EXPECT_EQ(ok.sends, 1);
  EXPECT_EQ(ok.body, kText);
  EXPECT_TRUE(logged_.empty());
}

// A collector that notes the scrape it was given and hands out its gauge
// unless the scrape was abandoned.
class AbandonableCollector : public Collector {
 public:
  explicit AbandonableCollector(DescPtr desc) : desc_(std::move(desc)) {}
  void Describe(const DescSink& sink) override { sink(desc_); }
  void Collect(const MetricSink& sink, const Scrape& scrape) override {
    sawAbandoned = scrape.abandoned.stop_requested();
    deadline = scrape.deadline;
    if (!sawAbandoned) sink(MustMetric(desc_, ValueType::Gauge, 1, {}));
  }
  // Overwritten by each collection, so both describe the latest scrape only. Being atomic, they
  // can be read whichever thread ran Collect.
  std::atomic<bool> sawAbandoned{false};
  std::atomic<Scrape::Clock::time_point> deadline{};

 private:
  DescPtr desc_;
};

// The gather's time comes from the scrape's timeout header, less the margin
// (never more than half the timeout), within the cap; a header that is not a
// positive finite number of seconds counts as absent.
TEST(GatherTimeTest, FromTheScrapeTimeoutHeader) {
  using std::chrono::milliseconds;
  // The limits are set here although they match the defaults, so the expected values below hold
  // even if a default changes.
  HandlerOpts opts;
  opts.ScrapeTimeoutMargin = milliseconds(500);
  opts.MaxGatherTime = milliseconds(60'000);
  opts.MinScrapeTimeout = milliseconds(1'000);
  struct Case {
    const char* header;
    milliseconds want;
  };
  // "10" loses the 500 ms margin and gives 9.5 s; "1" would keep only half, also 500 ms. "0.001"
  // is first raised to 1 s and so gives 500 ms too. "61" leaves 60.5 s, which the cap cuts to 60.
  // "1e300" is not capped but unreadable: fixed notation stops at the "e", and leftover characters
  // make the header count as absent. "1000000000000" does parse and is capped while still in
  // seconds. "nan" and "inf" parse but are not finite.
  const Case cases[] = {
      {"10", milliseconds(9'500)},      {"9.5", milliseconds(9'000)},     {"45", milliseconds(44'500)},
      {"1.2", milliseconds(700)},       {"1", milliseconds(500)},         {"60", milliseconds(59'500)},
      // Below the floor (1 s here): taken as the floor.
      {"0.6", milliseconds(500)},       {"0.001", milliseconds(500)},     {"0.0000001", milliseconds(500)},
      {"61", milliseconds(60'000)},     {"1e300", milliseconds(60'000)},  {"1000000000000", milliseconds(60'000)},
      {"", milliseconds(60'000)},       {"0", milliseconds(60'000)},      {"-5", milliseconds(60'000)},
      {"abc", milliseconds(60'000)},    {"10s", milliseconds(60'000)},    {" 10", milliseconds(60'000)},
      {"nan", milliseconds(60'000)},    {"inf", milliseconds(60'000)},    {"10,5", milliseconds(60'000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GatherTime(c.header, opts).count(), c.want.count()) << '"' << c.header << '"';
  }
  // With the floor at 200 ms, "0.6" passes unraised and loses half of itself, the smaller of 500
  // and 300 ms, leaving 300. "0.1" is raised to 0.2 and halved to 100 ms.
  opts.MinScrapeTimeout = milliseconds(200);
  EXPECT_EQ(GatherTime("0.6", opts).count(), 300) << "a lower floor lets a shorter timeout through";
  EXPECT_EQ(GatherTime("0.1", opts).count(), 100);
  opts.MaxGatherTime = milliseconds(2'000);
  EXPECT_EQ(GatherTime("10", opts).count(), 2'000) << "the cap holds a long timeout too";
  EXPECT_EQ(GatherTime("", opts).count(), 2'000);
}

// The handler hands the collectors a deadline of now + GatherTime(header).
TEST(GatherTimeTest, DeadlineReachesTheCollectors) {
  Registry registry;
  auto collector = std::make_shared<AbandonableCollector>(Desc::New("g", "Gauge.", {}, {}));
  ASSERT_FALSE(registry.Register(collector));
  HandlerOpts opts;
  opts.MaxGatherTime = std::chrono::milliseconds(60'000);
  http::Handler h = HandlerFor(registry, opts);
  struct Case {
    const char* header;  // nullptr: none sent
    std::chrono::milliseconds want;
  };
  // The margin and floor are the defaults here: 3 s less 500 ms is 2.5 s. Without a header the
  // gather gets the whole cap.
  for (const Case& c : {Case{"3", std::chrono::milliseconds(2'500)}, Case{nullptr, std::chrono::milliseconds(60'000)}}) {
    http::Request r;
    if (c.header) r.Header.Add(kScrapeTimeoutHeader, c.header);
    FakeResponse w;
    // The handler reads the clock somewhere between these two readings, so its deadline must lie
    // between before + want and after + want. The check needs no tolerance, however slow the
    // machine is.
    const auto before = Scrape::Clock::now();
    h(w, r);
    const auto after = Scrape::Clock::now();
    EXPECT_GE(collector->deadline.load(), before + c.want) << (c.header ? c.header : "none");
    EXPECT_LE(collector->deadline.load(), after + c.want) << (c.header ? c.header : "none");
  }
}

// A scrape whose client has gone is passed to the collectors as abandoned,
// encoded for nobody and sent to nobody: it is answered 503 and counted so.
TEST(AbandonedScrapeTest, IsCounted503WithoutALogLine) {
  Registry registry;
  auto collector = std::make_shared<AbandonableCollector>(Desc::New("g", "Gauge.", {}, {}));
  ASSERT_FALSE(registry.Register(collector));
  std::vector<std::string> logged;
  HandlerOpts opts;
  opts.ErrorLog = [&logged](const http::Request&, std::string_view what, const errors::Error&) {
    logged.emplace_back(what);
  };
  auto h = InstrumentMetricHandler(registry, HandlerFor(registry, opts));
  ASSERT_TRUE(h.ok());

  // The stop is requested before the call, so the collector sees it during the gather and the
  // handler sees it right after. The handler then returns ahead of encoding and Send, which is why
  // sends stays 0.
  std::stop_source gone;
  gone.request_stop();
  http::Request r;
  r.ClientGone = gone.get_token();
  FakeResponse w;
  h.value()(w, r);
  EXPECT_TRUE(collector->sawAbandoned);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.sends, 0);
  EXPECT_TRUE(logged.empty());

  // The 503 can be read only from a later scrape, since the counter goes up after the wrapped
  // handler returns. This second request is not abandoned, so the gauge is back on the page as
  // well.
  FakeResponse next;
  h.value()(next, http::Request{});
  EXPECT_FALSE(collector->sawAbandoned);
  EXPECT_NE(next.body.find("g 1\n"), std::string::npos) << next.body;
  EXPECT_NE(next.body.find("promhttp_metric_handler_requests_total{code=\"503\"} 1\n"), std::string::npos)
      << next.body;
}

// The uncompressed page is built in one piece sized after the page before:
// a page far larger or smaller than the last one, or none at all, must come
// out whole and exact all the same, through a writer that keeps the piece.
TEST(HandlerSizingTest, PagesOfChangingSize) {
  auto two = Desc::New("a_total", "First.", {"VM"}, {});
  auto one = Desc::New("b_total", "Second.", {"VM"}, {});
  size_t count = 0;
  Registry registry;
  // The collector holds count by reference, so changing it between requests changes the next page
  // without registering anything anew.
  ASSERT_FALSE(registry.Register(std::make_shared<FuncCollector>(
      std::vector<DescPtr>{two, one}, [&count, two, one](const MetricSink& sink) {
        for (size_t i = 0; i < count; i++) {
          std::string vm = errors::Sprintf("vm%05zu", i);
          sink(MustMetric(two, ValueType::Counter, static_cast<double>(i), {vm}));
          if (i % 2 == 0) {
            sink(MustMetric(one, ValueType::Counter, 1e15 + static_cast<double>(i), {vm}));
          }
        }
      })));
  // Builds the expected page apart from the encoder, except that FormatValue spells the large
  // b_total values. With no metrics the page is empty: a family without samples gets no HELP or
  // TYPE lines either.
  auto want = [&count] {
    if (count == 0) return std::string();
    std::string a = "# HELP a_total First.\n# TYPE a_total counter\n";
    std::string b = "# HELP b_total Second.\n# TYPE b_total counter\n";
    for (size_t i = 0; i < count; i++) {
      a += errors::Sprintf("a_total{VM=\"vm%05zu\"} %zu\n", i, i);
      if (i % 2 == 0) {
        b += errors::Sprintf("b_total{VM=\"vm%05zu\"} %s\n", i,
                             FormatValue(1e15 + static_cast<double>(i)).c_str());
      }
    }
    return a + b;
  };
  // One handler serves all the sizes, because the size of the previous page is remembered inside
  // it. A new handler for each page would make each a first scrape.
  http::Handler handler = HandlerFor(registry, {});
  // For 3, nothing is remembered: the first family takes 117 bytes for 3 metrics, so 39 bytes
  // times 5 metrics gives 195, and 207 are reserved. 2000 then far outgrows its reservation, and 1
  // gets far too much. 0 writes no body and stores a size of 0, so 5 estimates from its first
  // family again.
  for (size_t n : {3, 2000, 1, 0, 5, 777}) {
    count = n;
    http::testing::ResponseRecorder w;
    handler(w, http::Request{});
    EXPECT_EQ(w.Code(), 200) << n;
    EXPECT_EQ(w.Body(), want()) << n;
    EXPECT_EQ(w.ResultHeader().Get("Content-Length"), std::to_string(want().size())) << n;
  }
}

// The registry of a freshly started service: the instruments and the
// exposition handler over the same registry.
class InstrumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The instruments are registered in the same registry the handler serves, so a scrape reports
    // on itself.
    auto h = InstrumentMetricHandler(registry_, HandlerFor(registry_, {}));
    ASSERT_TRUE(h.ok()) << h.error().message();
    handler_ = std::move(h).value();
  }

  std::string scrape() {
    FakeResponse w;
    handler_(w, http::Request{});
    EXPECT_EQ(w.status(), 200);
    return w.body;
  }

  Registry registry_;
  // Declared after registry_, to which the handler refers, so that it is destroyed first.
  http::Handler handler_;
};

constexpr std::string_view kCounterLines =
    "# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.\n"
    "# TYPE promhttp_metric_handler_requests_total counter\n";

// The gauge already reads 1, since it is raised before the page is gathered, while the counter is
// still 0 because it moves only afterwards. The three codes appear at 0 because the counter is
// created with them.
TEST_F(InstrumentTest, FirstScrape) {
  EXPECT_EQ(scrape(),
            "# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes being served.\n"
            "# TYPE promhttp_metric_handler_requests_in_flight gauge\n"
            "promhttp_metric_handler_requests_in_flight 1\n" +
                std::string(kCounterLines) +
                "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"
                "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
                "promhttp_metric_handler_requests_total{code=\"503\"} 0\n");
}

TEST_F(InstrumentTest, CountsAfterTheScrapeAndLeavesTheGaugeAtZero) {
  scrape();
  std::string second = scrape();
  EXPECT_NE(second.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"), std::string::npos)
      << second;
  EXPECT_NE(second.find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos);

  // A direct gather bypasses the handler, so it neither raises the gauge nor adds to the count:
  // the gauge is back at 0 and both scrapes are counted. Families come in name order, "in_flight"
  // before "total", and the first metric of the counter is code 200.
  Gathered g = registry_.Gather();
  ASSERT_FALSE(g.Err);
  ASSERT_EQ(g.Families[0].Name, "promhttp_metric_handler_requests_in_flight");
  EXPECT_EQ(g.Families[0].Metrics[0].value(), 0);
  EXPECT_EQ(g.Families[1].Metrics[0].value(), 2);
}

TEST_F(InstrumentTest, GatheringErrorCountsAs500) {
  auto stranger = Desc::New("stranger", "help", {}, {});
  ASSERT_FALSE(registry_.Register(std::make_shared<FuncCollector>(
      std::vector<DescPtr>{}, [stranger](const MetricSink& sink) {
        sink(MustMetric(stranger, ValueType::Gauge, 1, {}));
      })));
  FakeResponse w;
  handler_(w, http::Request{});
  EXPECT_EQ(w.status(), 500);
  // The offending collector is still registered, so this gather fails too. The families of the
  // other collectors are returned beside the error, and the counter is read from them.
  Gathered g = registry_.Gather();
  ASSERT_GE(g.Families.size(), 2u);
  std::vector<std::string> counts;
  for (const auto& m : g.Families[1].Metrics) counts.push_back(m.labelValue(0) + "=" + FormatValue(m.value()));
  EXPECT_EQ(counts, (std::vector<std::string>{"200=0", "500=1", "503=0"}));
}

// Each case writes to the recorder that wraps the fake response, and the code is read back from
// the counter. The first status or body write settles the code, and a handler that writes nothing
// counts as 200. 404 is not among the codes present from the start; its entry is created when it
// is first counted.
TEST(InstrumentStatusTest, CountsTheStatusActuallySent) {
  struct Case {
    const char* what;
    std::function<void(http::ResponseWriter&)> serve;
    std::string code;
  } cases[] = {
      {"nothing written", [](http::ResponseWriter&) {}, "200"},
      {"body only", [](http::ResponseWriter& w) { w.Write("x"); }, "200"},
      {"status 503", [](http::ResponseWriter& w) { w.WriteHeader(503); }, "503"},
      {"later status ignored",
       [](http::ResponseWriter& w) {
         w.Write("x");
         w.WriteHeader(500);
       },
       "200"},
      {"first status wins",
       [](http::ResponseWriter& w) {
         w.WriteHeader(404);
         w.WriteHeader(500);
       },
       "404"},
  };
  for (const auto& c : cases) {
    Registry registry;
    auto serve = c.serve;
    auto h = InstrumentMetricHandler(
        registry, [serve](http::ResponseWriter& w, const http::Request&) { serve(w); });
    ASSERT_TRUE(h.ok());
    FakeResponse w;
    h.value()(w, http::Request{});
    Gathered g = registry.Gather();
    ASSERT_FALSE(g.Err);
    ASSERT_EQ(g.Families[1].Name, "promhttp_metric_handler_requests_total");
    // Joins the labels of the codes counted once, so an extra counted code would give something
    // like "200500" and fail the comparison.
    std::string counted;
    for (const auto& m : g.Families[1].Metrics) {
      if (m.value() == 1) counted += m.labelValue(0);
    }
    EXPECT_EQ(counted, c.code) << c.what;
  }
}

// The first handler is a temporary, gone before the second call, yet its collectors stay
// registered and the names stay taken. The counter is registered before the gauge, so the error
// names the counter.
TEST(InstrumentStatusTest, SecondInstrumentationIsRefused) {
  Registry registry;
  ASSERT_TRUE(InstrumentMetricHandler(registry, HandlerFor(registry, {})).ok());
  auto again = InstrumentMetricHandler(registry, HandlerFor(registry, {}));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("promhttp_metric_handler_requests_total"), std::string::npos)
      << again.error().message();
}

}  // namespace
}  // namespace quorle::metrics
