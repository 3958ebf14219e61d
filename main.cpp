// quorle-exporter: serves the traffic counters of every VM interface on this
// host to Prometheus, behind an IP allow-list, with an index page on "/".
//
// Start-up: log set-up, options, then the service (service.h: the
// allow-list, the web configuration, the daemon connection, the registry,
// the routes and the server), then HTTP until the server fails (exit 1) or
// SIGTERM or SIGINT asks us to stop: then the server stops taking requests
// and answers those in flight (within its StopTimeout), the daemon session
// is closed cleanly, and the process exits 0. A signal during start-up ends
// it the same way: the line, no session left open, exit 0. Every start-up
// failure goes to standard error and to the log file, with a hint at the fix
// where there is one, and ends the process with status 2.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/logger.h"
#include "platform/errors/errors.h"
#include "platform/flags/flags.h"
#include "service.h"

using namespace quorle;

namespace {

// Ends start-up: the text (and the hint, on a line of its own) on standard
// error and as one line in the log, where the README sends operators; exit
// status 2.
[[noreturn]] void failStart(const std::string& text, const std::string& hint = "") {
  std::cerr << text << "\n";
  if (!hint.empty()) std::cerr << "hint: " << hint << "\n";
  std::cerr << std::flush;
  logger::Event event = logger::Log->Error();
  event.Err(errors::Error::New(text));
  if (!hint.empty()) event.Str("hint", hint);
  event.Msg("start-up failed");
  std::exit(2);
}

// Fills the six option values from the command line; help and errors end
// the process here. The help texts begin with the words the service has
// always shown; where those mislead, a clarification follows.
service::Options parseOptions(int argc, char** argv) {
  service::Options o;
  flags::FlagSet fs(argc > 0 ? argv[0] : "quorle-exporter");
  fs.String(&o.listenAddress, "web.listen-address", ":9100",
            "Address to listen on for web interface and telemetry.");
  fs.String(&o.metricsPath, "web.telemetry-path", "/metrics", "Path under which to expose metrics.");
  fs.String(&o.libvirtURI, "libvirt.uri", "/var/run/libvirt/libvirt-sock",
            "Libvirt URI from which to extract metrics. (The path of the daemon's unix socket; "
            "the read-only one is /run/libvirt/libvirt-sock-ro.)");
  fs.String(&o.driver, "libvirt.driver", "qemu:///system",
            errors::Sprintf("Available drivers: %s (Default), %s, %s and %s ", "qemu:///system",
                            "qemu:///session", "xen:///system", "test:///default") +
                "(the connection URI opened over that socket; test:///ABS/PATH.xml for the test driver "
                "with a topology file) ");
  fs.String(&o.allowHost, "allow.host", "127.0.0.1",
            "Allow Host (comma-separated client IP addresses and CIDR networks, such as "
            "127.0.0.1,::1,10.0.0.0/24)");
  fs.String(&o.webConfigFile, "web.config.file", "",
            "Path to configuration file that can enable TLS or authentication (the web configuration file "
            "Prometheus exporters share: tls_server_config, http_server_config, basic_auth_users; see "
            "quorle-exporter(8)). Empty: plain HTTP, no authentication.");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = fs.Parse(args);
  switch (parsed.outcome) {
    case flags::FlagSet::Outcome::Ok:
      return o;
    case flags::FlagSet::Outcome::Help:
      std::cerr << fs.Usage() << std::flush;
      std::exit(0);
    case flags::FlagSet::Outcome::Error:
      std::cerr << parsed.message << "\n" << fs.Usage() << std::flush;
      logger::Log->Error().Err(errors::Error::New(parsed.message)).Msg("start-up failed");
      std::exit(2);
  }
  std::abort();  // not reached
}

// Turns SIGTERM and SIGINT into an orderly stop, during start-up as once
// serving; a second signal ends the process as it would without us. Made
// first in main: it blocks both signals in the calling thread, and so in
// every thread started afterwards, and one thread of its own takes them.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }
  ~StopSignals() {
    watcher_.request_stop();
    pthread_kill(watcher_.native_handle(), SIGINT);  // wakes its sigwait
  }
  // Until OnSignal, the first signal calls `stop` (on the watcher's thread).
  void DuringStartUp(std::function<void(int)> stop) {
    std::lock_guard<std::mutex> lock(mu_);
    startUp_ = std::move(stop);
  }
  // From now on the first signal calls `stop` (on the watcher's thread).
  // Any signal before this call has been handed to the start-up's.
  void OnSignal(std::function<void(int)> stop) {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = std::move(stop);
  }

 private:
  void watch(std::stop_token stop) {
    bool stopping = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (stop.stop_requested()) return;
      // Held while the handler runs, so that OnSignal returns only once a
      // signal taken before it has been handled.
      std::lock_guard<std::mutex> lock(mu_);
      std::function<void(int)>& onSignal = stop_ ? stop_ : startUp_;
      if (!onSignal || stopping) {
        // Before main is ready for it, or asked twice: the signal's own action.
        signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
        raise(sig);
        continue;
      }
      stopping = true;
      onSignal(sig);
    }
  }

  sigset_t set_;
  std::mutex mu_;
  std::function<void(int)> startUp_;
  std::function<void(int)> stop_;
  std::jthread watcher_;
};

// The line every stop writes first.
void logStopping(int sig) {
  logger::Log->Info().Str("signal", sig == SIGTERM ? "SIGTERM" : "SIGINT").Msg("quorle-exporter stopping");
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
  StopSignals signals;
  keepHeapSmall();
  raiseOpenFileLimit();
  logger::Init();
  service::Service svc(parseOptions(argc, argv));

  // A signal before serving ends the start as cleanly as one after it: the
  // line, the daemon session closed (by Start, which stops at its next step,
  // or below), exit 0. Only while the daemon connection is being made,
  // which may wait up to the call limit for a daemon that does not answer,
  // does the process end at once: no session is open yet, and the kernel
  // closes the half-made connection.
  signals.DuringStartUp([&svc](int sig) {
    logStopping(sig);
    if (svc.Stop()) std::_Exit(0);
  });
  std::string hint;
  if (auto err = svc.Start(&hint)) {
    if (svc.Stopping()) return 0;
    failStart(err.message(), hint);
  }

  bool stopped = false;
  std::mutex stopMu;
  signals.OnSignal([&](int sig) {
    {
      std::lock_guard<std::mutex> lock(stopMu);
      stopped = true;
    }
    logStopping(sig);
    svc.Server().Shutdown();
  });
  // A signal between the start and the line above: the start-up's handler
  // took it.
  if (svc.Stopping()) {
    svc.Close();
    return 0;
  }
  auto err = svc.Server().Serve();
  {
    std::lock_guard<std::mutex> lock(stopMu);
    if (!stopped) logger::Log->Fatal().Err(err).Msg("unexpected server shutdown");
  }
  // Stopping: no new request is taken, and Serve returned once the scrapes
  // in flight were answered, or at the server's StopTimeout. Closing the
  // daemon session ends a gather still running past that bound, so the
  // handlers the server waits for return soon;
  // then the session is gone cleanly (CONNECT_CLOSE) and the daemon logs no
  // broken connection.
  svc.Close();
  return 0;
}
