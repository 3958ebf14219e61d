// The exposition handler over a registry, and the instrumentation that counts
// its scrapes: the one part of the metrics library that speaks HTTP.
//
// Every scrape gathers afresh, within the time its client waits: the
// gather's deadline is taken from the scrape's own timeout, which Prometheus
// sends with every scrape, so that a slow collector still leaves time to
// answer ("up 0") before the client gives up.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/metrics/metrics.h"

namespace quorle::metrics {

// The header in which Prometheus sends its scrape timeout, in seconds
// ("10", "9.5").
inline constexpr std::string_view kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";

// What is kept back of the scrape's timeout for everything after the gather:
// encoding and sending the page (some tens of milliseconds for the largest
// hosts, gzip included) and the request's way to the handler. Half a second
// covers that on a loopback or LAN link; a timeout under one second keeps
// half of itself for the gather.
inline constexpr std::chrono::milliseconds kDefaultScrapeTimeoutMargin{500};

// The shortest scrape timeout taken from the header: a smaller value
// ("0.001") counts as this. Prometheus' timeouts are seconds; a gather of an
// ordinary host takes milliseconds, so the half second this leaves it is
// ample, while a client asking for a 1 ms gather would otherwise fail every
// scrape at once and have each failure logged.
inline constexpr std::chrono::milliseconds kMinScrapeTimeout{1'000};

// The longest any gather may take, whatever the scrape's timeout says, and
// the gather's time when the scrape sends no (or no readable) timeout: a
// client without one (curl, a health checker) still gets an answer, and a
// gather stuck on a slow source holds its collectors for at most this long.
// The usual 60 s scrape interval: at least as long as any timeout a scraper
// polling at that interval sends (Prometheus refuses a scrape timeout longer
// than the interval), and no longer, so that a stuck gather is over before
// the next scrape comes.
inline constexpr std::chrono::milliseconds kDefaultMaxGatherTime{60'000};

// Exposition handler settings.
struct HandlerOpts {
  // Receives gathering and encoding failures with the scrape they befell;
  // a client can repeat them at will by scraping, so it may throttle them. Default: none (failures are not logged).
  std::function<void(const http::Request& r, std::string_view what, const errors::Error& err)> ErrorLog;
  // Never compress, whatever the client accepts. Default: false.
  bool DisableCompression = false;
  // Kept back of the scrape's timeout (see kDefaultScrapeTimeoutMargin); at
  // most half the timeout is kept back.
  std::chrono::milliseconds ScrapeTimeoutMargin = kDefaultScrapeTimeoutMargin;
  // The cap on every gather (see kDefaultMaxGatherTime).
  std::chrono::milliseconds MaxGatherTime = kDefaultMaxGatherTime;
  // The floor on the header's timeout (see kMinScrapeTimeout).
  std::chrono::milliseconds MinScrapeTimeout = kMinScrapeTimeout;
};

// How long the gather of a scrape may take: the seconds of the scrape
// timeout header `header` (at least opts.MinScrapeTimeout) less the margin
// (at most half of the timeout), never more than opts.MaxGatherTime;
// MaxGatherTime itself when the header is empty or not a positive finite
// decimal number of seconds.
std::chrono::milliseconds GatherTime(std::string_view header, const HandlerOpts& opts);

// The exposition handler over `registry`, which must outlive it. Gathers on
// every request, within GatherTime of the request's scrape timeout header and
// abandoned once Request::ClientGone is requested; negotiates the format from
// "Accept" and gzip from "Accept-Encoding"; a gathering error is answered
// with status 500. The page is sent before the handler returns, so that a
// failed write reaches ErrorLog ("error encoding and sending metric family:"
// and the socket's error). A scrape whose client has gone by the end of its
// gather is neither encoded nor sent: it is answered 503, to nobody, and so
// counted by the instrumentation.
http::Handler HandlerFor(Registry& registry, HandlerOpts opts);

// Wraps `next` in the scrape counter (by code, "200"/"500"/"503" from start)
// and the in-flight gauge, both registered in `registry`.
errors::Result<http::Handler> InstrumentMetricHandler(Registry& registry, http::Handler next);

}  // namespace quorle::metrics
