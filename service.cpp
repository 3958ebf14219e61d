#include "service.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "pkg/logger/logger.h"
#include "platform/metrics/handler.h"
#include "platform/webconfig/expiry.h"
#include "quorle_version.h"

namespace quorle::service {

namespace {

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

}  // namespace

Service::Service(Options options, Tuning tuning)
    : opts_(std::move(options)), tuning_(std::move(tuning)), limited_(tuning_.limiter) {}

Service::~Service() {
  Close();
  server_.reset();
}

errors::Error Service::stopped() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_ ? errors::Error::New("start-up stopped") : errors::Error();
}

bool Service::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  return connecting_;
}

bool Service::Stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

void Service::Close() {
  std::shared_ptr<collector::QuorleCollector> traffic;
  {
    std::lock_guard<std::mutex> lock(mu_);
    traffic = traffic_;
  }
  if (traffic) traffic->Close();
}

errors::Error Service::Start(std::string* hint) {
  std::string ignored;
  if (hint == nullptr) hint = &ignored;
  hint->clear();
  if (auto err = stopped()) return err;

  // The allow-list is parsed once, here: an entry that is not an address or
  // a network stops the start as a bad option does.
  auto allowed = handlers::AllowList::Parse(opts_.allowHost);
  if (!allowed) {
    return errors::Error::New("invalid value \"" + opts_.allowHost +
                              "\" for flag -allow.host: " + allowed.error().message());
  }
  allowed_ = std::move(allowed.value());

  // The web configuration is loaded once here, whole: a file that cannot
  // serve stops the start as a bad option does.
  if (!opts_.webConfigFile.empty()) {
    webconfig::LiveOptions liveOpts;
    liveOpts.onError = [](const errors::Error& err) {
      logger::Log->Error().Err(err).Msg("web config not reloaded: the last good one stays in force");
    };
    liveOpts.onReload = [](const webconfig::Snapshot& s) {
      logger::Log->Info().Str("webConfigFile", s.config->path).Msg("web config reloaded");
    };
    auto live = webconfig::Live::Open(opts_.webConfigFile, std::move(liveOpts));
    if (!live) {
      *hint = "the file given by -web.config.file (without that option the exporter serves plain HTTP)";
      return live.error();
    }
    web_ = std::move(live.value());
  }

  {
    logger::Event starting = logger::Log->Info();
    starting.Str("version", build::kVersion)
        .Str("revision", build::kRevision)
        .Str("allowHost", allowed_.String())
        .Str("listenAddress", opts_.listenAddress)
        .Str("metricsPath", opts_.metricsPath)
        .Str("uri", opts_.libvirtURI)
        .Str("driver", opts_.driver);
    // Without a web configuration the line stays as it always was.
    if (web_) {
      starting.Str("webConfigFile", opts_.webConfigFile)
          .Str("tls", web_->Loaded()->tls ? "on" : "off")
          .Str("basicAuth", web_->Loaded()->config->users.empty() ? "off" : "on");
    }
    starting.Msg("quorle-exporter starting");
  }

  if (auto err = connect(hint)) return err;
  // From here on a failed or stopped start says goodbye to the daemon first.
  errors::Error err = build();
  if (!err) err = stopped();
  if (err) Close();
  return err;
}

errors::Error Service::connect(std::string* hint) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return errors::Error::New("start-up stopped");
    connecting_ = true;
  }
  collector::CollectorOptions collecting = tuning_.collecting;
  collecting.repeatableLog = [this](std::string_view message, const errors::Error& err,
                                    std::initializer_list<handlers::LogField> fields) {
    limited_.Report(message, "", err, fields);
  };
  auto traffic = collector::NewQuorleCollector(opts_.libvirtURI, opts_.driver, std::move(collecting));
  std::lock_guard<std::mutex> lock(mu_);
  connecting_ = false;
  if (!traffic) {
    *hint = connectHint(traffic.error().kind(), opts_);
    return traffic.error();
  }
  traffic_ = std::move(traffic.value());
  return {};
}

errors::Error Service::build() {
  const bool tls = web_ && web_->Loaded()->tls;

  if (auto err = registry_.Register(traffic_)) return err;
  if (auto err = registry_.Register(std::make_shared<BuildInfo>())) return err;
  limits_ = std::make_shared<handlers::LimitCounter>();
  if (auto err = registry_.Register(limits_)) return err;
  if (tls) {
    if (auto err = registry_.Register(webconfig::NewCertificateExpiryCollector(
            *web_, "quorle_exporter_tls_certificate_expiry_timestamp_seconds"))) {
      return err;
    }
  }

  metrics::HandlerOpts handlerOpts;
  handlerOpts.ErrorLog = [this](const http::Request& r, std::string_view what, const errors::Error& err) {
    limited_.Report(what, r.RemoteAddr, err, {{"remoteAddress", r.RemoteAddr}});
  };
  auto scrapes = metrics::InstrumentMetricHandler(registry_, metrics::HandlerFor(registry_, handlerOpts));
  if (!scrapes) return scrapes.error();

  const webconfig::ConfigSource webConfig = [this]() -> std::shared_ptr<const webconfig::Config> {
    return web_ ? web_->Current()->config : nullptr;
  };
  webconfig::BasicAuthOptions authOpts;
  authOpts.onFailure = handlers::AuthFailureReport(limited_);
  auth_ = std::make_unique<webconfig::BasicAuth>(webConfig, std::move(authOpts));
  const auto route = [&](http::Handler h) {
    return webconfig::Headers(webConfig, handlers::whiteHandler(allowed_, limited_, auth_->Wrap(std::move(h))));
  };
  if (auto err = mux_.Handle(opts_.metricsPath, route(scrapes.value()))) return err;
  if (auto err = mux_.Handle("/", route(handlers::rootHandler(opts_.metricsPath, tuning_.templatePath, &limited_)))) {
    return err;
  }

  http::ServerOptions serving;
  // A client turned away by one of the server's bounds is counted and
  // logged through the same limiter as refusals.
  serving.OnLimit = handlers::LimitReport(limited_, *limits_);
  // Scrapes may wait long for the daemon; every other request runs in a lane
  // of its own.
  serving.MayBlock = [this](const http::Request& r) {
    return handlers::mayGather(mux_, r, opts_.metricsPath, allowed_);
  };
  // HTTPS when the web configuration has a certificate: every connection
  // takes the context in force, so a renewed certificate or an edited file
  // serves the next connection.
  if (tls) {
    serving.TLS = [this]() { return web_->Current()->tls; };
  }
  if (tuning_.adjustServer) tuning_.adjustServer(serving);
  server_ = std::make_unique<http::Server>(
      opts_.listenAddress, [this](http::ResponseWriter& w, const http::Request& r) { mux_.ServeHTTP(w, r); },
      std::move(serving));
  return {};
}

}  // namespace quorle::service
