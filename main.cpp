// quorle-exporter: serves the traffic counters of every VM interface on this
// host to Prometheus, behind an IP allow-list, with an index page on "/".
//
// Start-up: log set-up, options, the daemon connection, the registry and the
// routes, then HTTP until the server fails. There is no shutdown of our own.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/quorle.h"
#include "handlers.h"
#include "pkg/logger/logger.h"
#include "platform/errors/errors.h"
#include "platform/flags/flags.h"
#include "platform/http/http.h"
#include "platform/metrics/metrics.h"

using namespace quorle;

namespace {

// Ends start-up: the text on standard error, exit status 2.
[[noreturn]] void failStart(const std::string& text) {
  std::cerr << text << std::endl;
  std::exit(2);
}

// Fills the five option values from the command line; help and errors end
// the process here.
void parseOptions(int argc, char** argv) {
  flags::FlagSet fs(argc > 0 ? argv[0] : "quorle-exporter");
  fs.String(&front::listenAddress, "web.listen-address", ":9100",
            "Address to listen on for web interface and telemetry.");
  fs.String(&front::metricsPath, "web.telemetry-path", "/metrics", "Path under which to expose metrics.");
  fs.String(&front::libvirtURI, "libvirt.uri", "/var/run/libvirt/libvirt-sock",
            "Libvirt URI from which to extract metrics.");
  fs.String(&front::driver, "libvirt.driver", "qemu:///system",
            errors::Sprintf("Available drivers: %s (Default), %s, %s and %s ", "qemu:///system",
                            "qemu:///session", "xen:///system", "test:///default"));
  fs.String(&front::allowHost, "allow.host", "127.0.0.1", "Allow Host");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = fs.Parse(args);
  switch (parsed.outcome) {
    case flags::FlagSet::Outcome::Ok:
      return;
    case flags::FlagSet::Outcome::Help:
      std::cerr << fs.Usage() << std::flush;
      std::exit(0);
    case flags::FlagSet::Outcome::Error:
      std::cerr << parsed.message << "\n" << fs.Usage() << std::flush;
      std::exit(2);
  }
}

// Every scrape allocates and frees the same working set: some thousand
// metrics, their label values, and the encoded page. The allocator is set
// up so that this costs neither memory nor page faults:
// - one arena for all threads, so the handler threads reuse the same few
//   megabytes instead of each keeping an arena of its own;
// - the heap is trimmed only when more than 4 MiB lie free at its top, so
//   the next scrape finds its memory still mapped (returning it every time
//   made page faults a large part of a scrape's cost);
// - buffers up to 4 MiB, the encoded page among them, come from that heap
//   too: mapped apart, a 1 MiB page cost some 250 page faults on every
//   scrape, more than encoding it.
void keepHeapSmall() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

// Service managers start us with a low soft limit on open files (1024) and
// a high hard one; every connection costs a descriptor, so a thousand idle
// or unfinished ones would otherwise keep scrapes out. Raised as far as we
// may; a failure leaves the limit as it was.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  keepHeapSmall();
  raiseOpenFileLimit();
  logger::Init();
  parseOptions(argc, argv);

  auto traffic = collector::NewQuorleCollector(front::libvirtURI, front::driver);
  if (!traffic) failStart(traffic.error().message());

  // The process-wide registry: the traffic collector and the two scrape
  // instruments, nothing else.
  static metrics::Registry registry;
  if (auto err = registry.Register(traffic.value())) failStart(err.message());

  metrics::HandlerOpts opts;
  opts.ErrorLog = [](std::string_view what, const errors::Error& err) { logger::Log->Println(what, err); };
  auto scrapes = metrics::InstrumentMetricHandler(registry, metrics::HandlerFor(registry, opts));
  if (!scrapes) failStart(scrapes.error().message());

  static http::ServeMux mux;
  if (auto err = mux.Handle(front::metricsPath, front::whiteHandler(scrapes.value()))) failStart(err.message());
  if (auto err = mux.Handle("/", front::whiteHandler(front::rootHandler()))) failStart(err.message());

  // Scrapes may wait long for the daemon; every other request runs in a lane
  // of its own. A connection gets 60 s (the default) to send each request
  // header.
  http::ServerOptions serving;
  serving.Blocking = [](const http::Request& r) { return front::mayGather(mux, r); };
  auto err = http::ListenAndServe(
      front::listenAddress, [](http::ResponseWriter& w, const http::Request& r) { mux.ServeHTTP(w, r); },
      std::move(serving));
  logger::Log->Fatal().Err(err).Msg("unexpected server shutdown");
  return 1;  // not reached: a fatal event ends the process
}
