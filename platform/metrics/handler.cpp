// The exposition handler and the two instruments that count its scrapes.

#include "platform/metrics/handler.h"

#include <atomic>
#include <charconv>
#include <cmath>

#include "platform/metrics/exposition.h"
#include "platform/metrics/gzip.h"

namespace quorle::metrics {
namespace {

// All values of a request header, joined as one list.
std::string headerList(const http::HeaderMap& header, std::string_view name) {
  std::string joined;
  for (const auto& value : header.Values(name)) {
    if (!joined.empty()) joined += ',';
    joined += value;
  }
  return joined;
}

void serveMetrics(const Registry& registry, const HandlerOpts& opts, std::atomic<size_t>& lastSize,
                  http::ResponseWriter& w, const http::Request& r) {
  Scrape scrape;
  scrape.abandoned = r.ClientGone;
  scrape.deadline = Scrape::Clock::now() + GatherTime(r.Header.Get(kScrapeTimeoutHeader), opts);
  Gathered gathered = registry.Gather(scrape);
  if (r.ClientGone.stop_requested()) {
    // Nobody reads this answer; the status only tells the instrumentation
    // that the scrape was not served.
    http::Error(w, "Service Unavailable", 503);
    return;
  }
  if (gathered.Err) {
    if (opts.ErrorLog) opts.ErrorLog(r, "error gathering metrics:", gathered.Err);
    w.Header().Del("Content-Encoding");
    http::Error(w, "An error has occurred while serving metrics:\n\n" + gathered.Err.message(), 500);
    return;
  }

  Format format = Negotiate(headerList(r.Header, "Accept"));
  w.Header().Set("Content-Type", ContentType(format));
  auto failed = [&opts, &r](const errors::Error& err) {
    // The status and part of the body may be out already: the response
    // simply ends here, incomplete.
    if (opts.ErrorLog) opts.ErrorLog(r, "error encoding and sending metric family:", err);
  };

  // The body is built in one string and handed over whole: the writer keeps
  // it instead of copying. The string is sized once, after the previous
  // scrape's page or, on the first scrape, after the bytes per metric of the
  // first family, so that it is not doubled past its need.
  std::string body;
  size_t expected = lastSize.load(std::memory_order_relaxed);
  body.reserve(expected + expected / 16);
  size_t total = 0, done = 0;
  for (const MetricFamily& family : gathered.Families) total += family.Metrics.size();
  for (const MetricFamily& family : gathered.Families) {
    AppendFamily(body, format, family);
    done += family.Metrics.size();
    if (expected == 0 && done > 0) {
      expected = body.size() / done * total;
      body.reserve(expected + expected / 16);
    }
  }
  lastSize.store(body.size(), std::memory_order_relaxed);

  // Compressed whole, once the page is complete: a tenth of its size more
  // is held for the moment, and compressing in one pass costs a quarter of
  // what a stream did.
  if (!opts.DisableCompression && GzipAccepted(headerList(r.Header, "Accept-Encoding"))) {
    errors::Result<std::string> compressed =
        Gzip(body, format == Format::ProtoDelimited ? kGzipLevelProto : kGzipLevel);
    if (!compressed) {
      if (opts.ErrorLog) opts.ErrorLog(r, "error encoding and sending metric family:", compressed.error());
      http::Error(w, "An error has occurred while serving metrics:\n\n" + compressed.error().message(), 500);
      return;
    }
    w.Header().Set("Content-Encoding", "gzip");
    body = std::move(compressed).value();
  }

  const size_t size = body.size();
  if (size > 0) {
    if (errors::Error err = io::Complete(w.WriteOwned(std::move(body)), size)) return failed(err);
  }
  // Sent here rather than after the handler returns, so that a client gone
  // mid-page is noticed and reported.
  if (errors::Error err = w.Send()) failed(err);
}

// Completed scrapes by the status code they were answered with.
class ScrapeCounter : public Collector {
 public:
  ScrapeCounter()
      : desc_(Desc::New("promhttp_metric_handler_requests_total",
                        "Total number of scrapes by HTTP status code.", {"code"}, {})) {
    for (int code : {200, 500, 503}) counts_[code] = 0;
  }

  void Describe(const DescSink& sink) override { sink(desc_); }

  void Collect(const MetricSink& sink, const Scrape&) override {
    std::map<int, uint64_t> counts;
    {
      std::lock_guard lock(mu_);
      counts = counts_;
    }
    for (const auto& [code, n] : counts) {
      auto metric = NewConstMetric(desc_, ValueType::Counter, static_cast<double>(n),
                                   {std::to_string(code)});
      if (metric) sink(std::move(metric).value());
    }
  }

  void Inc(int code) {
    std::lock_guard lock(mu_);
    counts_[code]++;
  }

 private:
  DescPtr desc_;
  std::mutex mu_;
  std::map<int, uint64_t> counts_;
};

// Scrapes being served at this moment.
class InFlightGauge : public Collector {
 public:
  InFlightGauge()
      : desc_(Desc::New("promhttp_metric_handler_requests_in_flight",
                        "Current number of scrapes being served.", {}, {})) {}

  void Describe(const DescSink& sink) override { sink(desc_); }

  void Collect(const MetricSink& sink, const Scrape&) override {
    auto metric = NewConstMetric(desc_, ValueType::Gauge, static_cast<double>(value_.load()), {});
    if (metric) sink(std::move(metric).value());
  }

  std::atomic<int64_t>& value() { return value_; }

 private:
  DescPtr desc_;
  std::atomic<int64_t> value_{0};
};

// Passes everything through to the real response writer and notes the status
// that actually goes out: the first status set before any body, else 200.
class StatusRecorder : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& inner) : inner_(inner) {}

  http::HeaderMap& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  io::WriteResult Write(std::string_view p) override {
    if (status_ == 0) status_ = 200;
    return inner_.Write(p);
  }
  io::WriteResult WriteOwned(std::string p) override {
    if (status_ == 0) status_ = 200;
    return inner_.WriteOwned(std::move(p));
  }
  errors::Error Send() override {
    if (status_ == 0) status_ = 200;
    return inner_.Send();
  }
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace

std::chrono::milliseconds GatherTime(std::string_view header, const HandlerOpts& opts) {
  using Seconds = std::chrono::duration<double>;
  const std::chrono::milliseconds cap = opts.MaxGatherTime;
  double timeout = 0;
  const char* end = header.data() + header.size();
  auto [at, ec] = std::from_chars(header.data(), end, timeout, std::chars_format::fixed);
  if (header.empty() || ec != std::errc() || at != end || !std::isfinite(timeout) || timeout <= 0) return cap;
  timeout = std::max(timeout, Seconds(opts.MinScrapeTimeout).count());
  // In seconds until the cap is applied, so that a huge value cannot
  // overflow the conversion.
  const double budget = timeout - std::min(Seconds(opts.ScrapeTimeoutMargin).count(), timeout / 2);
  if (budget >= Seconds(cap).count()) return cap;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Seconds(budget));
}

http::Handler HandlerFor(Registry& registry, HandlerOpts opts) {
  auto lastSize = std::make_shared<std::atomic<size_t>>(0);
  return [&registry, opts = std::move(opts), lastSize](http::ResponseWriter& w,
                                                        const http::Request& r) {
    serveMetrics(registry, opts, *lastSize, w, r);
  };
}

errors::Result<http::Handler> InstrumentMetricHandler(Registry& registry, http::Handler next) {
  auto counter = std::make_shared<ScrapeCounter>();
  if (errors::Error err = registry.Register(counter)) return err;
  auto gauge = std::make_shared<InFlightGauge>();
  if (errors::Error err = registry.Register(gauge)) return err;

  return http::Handler([counter, gauge, next = std::move(next)](http::ResponseWriter& w,
                                                                const http::Request& r) {
    StatusRecorder recorder(w);
    {
      gauge->value()++;
      struct Leave {
        std::atomic<int64_t>& v;
        ~Leave() { v--; }
      } leave{gauge->value()};
      next(recorder, r);
    }
    counter->Inc(recorder.status());
  });
}

}  // namespace quorle::metrics
