// The exporter's wiring, from the six option values to a server ready to
// serve: the allow-list, the web configuration, the daemon connection, the
// registry, the routes and the server's options. The binary starts through
// `Service`, and so do the in-process tests, so that what a test serves is
// what the binary serves.
//
// Start-up is one call, `Start`, which another thread may ask to stop
// (`Stop`): the binary's answer to a signal that comes before it serves.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "collector/quorle.h"
#include "handlers.h"
#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/metrics/metrics.h"
#include "platform/webconfig/auth.h"
#include "platform/webconfig/live.h"

namespace quorle::service {

// The values of the six options, as the command line gave them.
struct Options {
  std::string listenAddress;  // web.listen-address
  std::string metricsPath;    // web.telemetry-path
  std::string libvirtURI;     // libvirt.uri: the path of the daemon's unix socket
  std::string driver;         // libvirt.driver: the connection URI opened over it
  std::string allowHost;      // allow.host: the allow-list as written
  std::string webConfigFile;  // web.config.file: TLS and authentication; empty: plain HTTP
};

// What tests change of the service's own settings; the binary keeps every
// default.
struct Tuning {
  // The collector's: the daemon connection's limits, where the host's name
  // comes from, the label bound. Its repeatableLog is always the service's
  // log limiter, whatever is set here.
  collector::CollectorOptions collecting = {};
  // The log limiter's bounds (tests turn its background thread off).
  handlers::LogLimiterOptions limiter = {};
  // The index page's template, relative to the working directory.
  std::string templatePath = handlers::kTemplatePath;
  // Called with the server's options once the service has set them, before
  // the server is made: tests that scrape over hundreds of connections from
  // one address raise the per-address ceilings here.
  std::function<void(http::ServerOptions&)> adjustServer;
};

class Service {
 public:
  // Does nothing yet: Start does it all.
  explicit Service(Options options, Tuning tuning = {});
  // Closes the daemon session (see Close), which ends a gather still
  // running, so that the server, which goes next, finds its handlers
  // returning soon; the log limiter writes what it still holds last.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the service, in this order, and says why it cannot:
  // - the allow-list is parsed: `invalid value "<list>" for flag
  //   -allow.host: <why>`;
  // - the web configuration is loaded whole (its certificate, key and CA
  //   too), when one is named: its own error, with a hint; while serving, a
  //   changed file is loaded for new connections and requests, one that does
  //   not load is logged once and the last good one stays in force;
  // - the line "quorle-exporter starting" with the options in force;
  // - the daemon connection (see collector::NewQuorleCollector), the one
  //   step that can take long (up to the call limit when the daemon does not
  //   answer): its error, with a hint by the step that failed;
  // - the registry: the traffic collector, quorle_exporter_build_info, the
  //   requests the server's bounds turned away
  //   (quorle_exporter_http_limited_total), the two scrape instruments and,
  //   with TLS, the certificate's expiry;
  // - the routes, the metrics path and "/" (the index page): the configured
  //   headers on every answer, then the allow-list (a refused client costs
  //   no password check), then basic authentication when the web
  //   configuration has users;
  // - the server's options: scrapes may block, every other request runs in
  //   the quick lane; the bounds report to the log limiter and the limit
  //   counter; HTTPS when the web configuration has a certificate.
  // Every failure the client can repeat (refusals, failed gathers and
  // writes, failed authentications, limits) goes through one log limiter.
  // A failure after the connection closes the daemon session first. Once
  // Stop was called, Start ends at its next step with "start-up stopped"
  // and the session closed. `hint` (when given) gets what to look at, or ""
  // when there is nothing to add to the error. Call once.
  errors::Error Start(std::string* hint = nullptr);

  // From any thread: makes Start end at its next step (see Start), or, once
  // Start has returned, makes Stopping true. Returns whether Start is
  // making the daemon connection right now: a caller that cannot wait for
  // that step (a signal during start-up) may end the process instead, with
  // no session of ours to close yet.
  bool Stop();
  // Whether Stop was called.
  bool Stopping() const;

  // Ends the daemon session cleanly (see collector::QuorleCollector::Close):
  // from any thread, at any time, as often as wanted.
  void Close();

  // After a successful Start: the server, not yet listening (Serve or
  // Listen, then Shutdown to stop), the routes, the registry, the traffic
  // collector and the allow-list in force.
  http::Server& Server() { return *server_; }
  collector::QuorleCollector& Collector() { return *traffic_; }
  const http::ServeMux& Routes() const { return mux_; }
  metrics::Registry& Registry() { return registry_; }
  const handlers::AllowList& Allowed() const { return allowed_; }

 private:
  errors::Error connect(std::string* hint);
  errors::Error build();
  // The error Start returns once Stop was called; empty otherwise.
  errors::Error stopped();

  const Options opts_;
  Tuning tuning_;
  // First: the last to go, after everything that reports to it.
  handlers::LogLimiter limited_;
  handlers::AllowList allowed_;
  std::unique_ptr<webconfig::Live> web_;
  std::shared_ptr<collector::QuorleCollector> traffic_;  // guarded by mu_
  metrics::Registry registry_;
  std::shared_ptr<handlers::LimitCounter> limits_;
  std::unique_ptr<webconfig::BasicAuth> auth_;
  http::ServeMux mux_;
  std::unique_ptr<http::Server> server_;  // last: the first to go

  mutable std::mutex mu_;
  bool stopping_ = false;    // guarded by mu_
  bool connecting_ = false;  // guarded by mu_
};

}  // namespace quorle::service
