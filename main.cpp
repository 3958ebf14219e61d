// quorle-exporter: serves the traffic counters of every VM interface on this
// host to Prometheus, behind an IP allow-list, with an index page on "/".
//
// Start-up: log set-up, options, the daemon connection, the registry and the
// routes, then HTTP until the server fails (exit 1) or SIGTERM or SIGINT
// asks us to stop: then the server stops taking requests and answers those
// in flight (within its StopTimeout), the daemon session is closed cleanly,
// and the process exits 0. Every start-up failure goes to standard error and
// to the log file, with a hint at the fix where there is one, and ends the
// process with status 2.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "collector/quorle.h"
#include "handlers.h"
#include "pkg/logger/logger.h"
#include "platform/errors/errors.h"
#include "platform/flags/flags.h"
#include "platform/http/http.h"
#include "platform/metrics/handler.h"
#include "platform/webconfig/auth.h"
#include "platform/webconfig/expiry.h"
#include "platform/webconfig/live.h"
#include "quorle_version.h"

using namespace quorle;

namespace {

// The values of the six options, set once by parseOptions.
struct Options {
  std::string listenAddress;  // web.listen-address
  std::string metricsPath;    // web.telemetry-path
  std::string libvirtURI;     // libvirt.uri: the path of the daemon's unix socket
  std::string driver;         // libvirt.driver: the connection URI opened over it
  std::string allowHost;      // allow.host: the allow-list as written
  std::string webConfigFile;  // web.config.file: TLS and authentication; empty: plain HTTP
};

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
Options parseOptions(int argc, char** argv) {
  Options o;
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

// What to look at when the daemon connection could not be made, by the step
// that failed (the error's kind: see libvirt::NewClient); nothing for a
// failure that is not the connection's.
std::string connectHint(errors::Kind step, const Options& o) {
  switch (step) {
    case errors::Kind::kNotFound:
    case errors::Kind::kPermission:
    case errors::Kind::kRefused:
    case errors::Kind::kTimeout:
    case errors::Kind::kIO:
      return "could not reach the daemon's socket \"" + o.libvirtURI +
             "\": -libvirt.uri is the socket's path (the read-only socket is "
             "/run/libvirt/libvirt-sock-ro, the read-write one /run/libvirt/libvirt-sock); check that "
             "libvirtd (or its socket unit) runs and that this user may open the socket";
    case errors::Kind::kAuthentication:
      return "the daemon refused to authenticate this user on \"" + o.libvirtURI +
             "\": the read-only socket needs polkit to grant the action org.libvirt.unix.monitor "
             "(libvirt's default policy grants it to every local user; check polkitd runs and the rules "
             "in /etc/polkit-1/rules.d), or use the read-write socket /run/libvirt/libvirt-sock with the "
             "user in the libvirt group, which also gives full control of every VM";
    case errors::Kind::kDriver:
      return "the daemon refused the driver URI \"" + o.driver +
             "\": -libvirt.driver is the connection URI (qemu:///system; test:///ABS/PATH.xml for the test "
             "driver), -libvirt.uri the socket's path; check that the daemon behind \"" + o.libvirtURI +
             "\" serves that driver (on Debian: libvirt-daemon-driver-qemu)";
    case errors::Kind::kOther:
    case errors::Kind::kProtocol:
      break;
  }
  return "";
}

// The gauge quorle_exporter_build_info: 1, labelled with the version and the
// revision this binary was built from, so that dashboards and alerts can
// tell builds apart across a fleet.
class BuildInfo : public metrics::Collector {
 public:
  void Describe(const metrics::DescSink& sink) override { sink(desc_); }
  void Collect(const metrics::MetricSink& sink, const metrics::Scrape&) override {
    auto m = metrics::NewConstMetric(desc_, metrics::ValueType::Gauge, 1, {});
    if (m) sink(std::move(m.value()));
  }

 private:
  const metrics::DescPtr desc_ = metrics::Desc::New(
      "quorle_exporter_build_info",
      "Always 1: the version and the git revision (\"unknown\" outside a git checkout) of the running "
      "quorle-exporter.",
      {}, {{"version", build::kVersion}, {"revision", build::kRevision}});
};

// Turns SIGTERM and SIGINT into an orderly stop once serving has begun;
// before that, and for a second signal, they end the process as they would
// without us. Made first in main: it blocks both signals in the calling
// thread, and so in every thread started afterwards, and one thread of its
// own takes them.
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
  // From now on the first signal calls `stop` (on the watcher's thread).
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
      std::function<void(int)> onSignal;
      {
        std::lock_guard<std::mutex> lock(mu_);
        onSignal = stop_;
      }
      if (!onSignal || stopping) {
        // Not serving yet, or asked twice: the signal's own action.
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
  std::function<void(int)> stop_;
  std::jthread watcher_;
};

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
  const Options opts = parseOptions(argc, argv);

  // The allow-list is parsed once, here: an entry that is not an address or
  // a network stops the start as a bad option does.
  auto allowed = handlers::AllowList::Parse(opts.allowHost);
  if (!allowed) {
    failStart("invalid value \"" + opts.allowHost + "\" for flag -allow.host: " + allowed.error().message());
  }

  // The web configuration is loaded once here, whole (its certificate, key
  // and CA too): a file that cannot serve stops the start as a bad option
  // does. While serving, a changed file is loaded for new connections and
  // requests; one that does not load is logged once and the last good one
  // stays in force.
  std::unique_ptr<webconfig::Live> web;
  if (!opts.webConfigFile.empty()) {
    webconfig::LiveOptions liveOpts;
    liveOpts.onError = [](const errors::Error& err) {
      logger::Log->Error().Err(err).Msg("web config not reloaded: the last good one stays in force");
    };
    liveOpts.onReload = [](const webconfig::Snapshot& s) {
      logger::Log->Info().Str("webConfigFile", s.config->path).Msg("web config reloaded");
    };
    auto live = webconfig::Live::Open(opts.webConfigFile, std::move(liveOpts));
    if (!live) {
      failStart(live.error().message(),
                "the file given by -web.config.file (without that option the exporter serves plain HTTP)");
    }
    web = std::move(live.value());
  }
  const bool tls = web && web->Loaded()->tls;

  {
    logger::Event starting = logger::Log->Info();
    starting.Str("version", build::kVersion)
        .Str("revision", build::kRevision)
        .Str("allowHost", allowed->String())
        .Str("listenAddress", opts.listenAddress)
        .Str("metricsPath", opts.metricsPath)
        .Str("uri", opts.libvirtURI)
        .Str("driver", opts.driver);
    // Without a web configuration the line stays as it always was.
    if (web) {
      starting.Str("webConfigFile", opts.webConfigFile)
          .Str("tls", tls ? "on" : "off")
          .Str("basicAuth", web->Loaded()->config->users.empty() ? "off" : "on");
    }
    starting.Msg("quorle-exporter starting");
  }

  // Everything a client can make the log repeat goes through one limiter.
  handlers::LogLimiter limited;
  collector::CollectorOptions collecting;
  collecting.repeatableLog = [&limited](std::string_view message, const errors::Error& err,
                                        std::initializer_list<handlers::LogField> fields) {
    limited.Report(message, "", err, fields);
  };
  auto traffic = collector::NewQuorleCollector(opts.libvirtURI, opts.driver, std::move(collecting));
  if (!traffic) failStart(traffic.error().message(), connectHint(traffic.error().kind(), opts));
  // From here on a failed start says goodbye to the daemon first.
  const auto fail = [&](const errors::Error& err) {
    traffic.value()->Close();
    failStart(err.message());
  };

  // The registry: the traffic collector, the build's identity, the count of
  // requests the server's bounds turned away and the two scrape
  // instruments, nothing else.
  metrics::Registry registry;
  if (auto err = registry.Register(traffic.value())) fail(err);
  if (auto err = registry.Register(std::make_shared<BuildInfo>())) fail(err);
  auto limits = std::make_shared<handlers::LimitCounter>();
  if (auto err = registry.Register(limits)) fail(err);
  if (tls) {
    if (auto err = registry.Register(webconfig::NewCertificateExpiryCollector(
            *web, "quorle_exporter_tls_certificate_expiry_timestamp_seconds"))) {
      fail(err);
    }
  }

  metrics::HandlerOpts handlerOpts;
  handlerOpts.ErrorLog = [&limited](const http::Request& r, std::string_view what, const errors::Error& err) {
    limited.Report(what, r.RemoteAddr, err, {{"remoteAddress", r.RemoteAddr}});
  };
  auto scrapes = metrics::InstrumentMetricHandler(registry, metrics::HandlerFor(registry, handlerOpts));
  if (!scrapes) fail(scrapes.error());

  // Every route: the configured headers on every answer, then the
  // allow-list (a refused client costs no password check), then basic
  // authentication when the web configuration has users.
  const webconfig::ConfigSource webConfig = [&web]() -> std::shared_ptr<const webconfig::Config> {
    return web ? web->Current()->config : nullptr;
  };
  webconfig::BasicAuthOptions authOpts;
  authOpts.onFailure = handlers::AuthFailureReport(limited);
  webconfig::BasicAuth auth(webConfig, std::move(authOpts));
  const auto route = [&](http::Handler h) {
    return webconfig::Headers(webConfig, handlers::whiteHandler(allowed.value(), limited, auth.Wrap(std::move(h))));
  };
  http::ServeMux mux;
  if (auto err = mux.Handle(opts.metricsPath, route(scrapes.value()))) fail(err);
  if (auto err = mux.Handle("/", route(handlers::rootHandler(opts.metricsPath, handlers::kTemplatePath, &limited)))) {
    fail(err);
  }

  // Scrapes may wait long for the daemon; every other request runs in a lane
  // of its own.
  http::ServerOptions serving;
  // A client turned away by one of the server's bounds is counted and
  // logged through the same limiter as refusals.
  serving.OnLimit = handlers::LimitReport(limited, *limits);
  serving.MayBlock = [&](const http::Request& r) {
    return handlers::mayGather(mux, r, opts.metricsPath, allowed.value());
  };
  // HTTPS when the web configuration has a certificate: every connection
  // takes the context in force, so a renewed certificate or an edited file
  // serves the next connection.
  if (tls) {
    serving.TLS = [&web]() { return web->Current()->tls; };
  }
  http::Server server(opts.listenAddress, [&mux](http::ResponseWriter& w, const http::Request& r) { mux.ServeHTTP(w, r); },
                      std::move(serving));
  bool stopped = false;
  std::mutex stopMu;
  signals.OnSignal([&](int sig) {
    {
      std::lock_guard<std::mutex> lock(stopMu);
      stopped = true;
    }
    logger::Log->Info().Str("signal", sig == SIGTERM ? "SIGTERM" : "SIGINT").Msg("quorle-exporter stopping");
    server.Shutdown();
  });
  auto err = server.Serve();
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
  traffic.value()->Close();
  return 0;
}
