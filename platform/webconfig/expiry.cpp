// The serving certificate's expiry gauge (see expiry.h).
#include "platform/webconfig/expiry.h"

namespace quorle::webconfig {

namespace {

// Asks Live for the snapshot at every scrape, so a scrape can itself trigger a reload and run its
// callbacks on the scraping thread.
class CertificateExpiry : public metrics::Collector {
 public:
  CertificateExpiry(Live& live, std::string fqName)
      : live_(live),
        desc_(metrics::Desc::New(std::move(fqName),
                                 "When the certificate this server presents expires (its notAfter time), in "
                                 "seconds since the Unix epoch; from cert_file of the web configuration.",
                                 {"subject", "serial"}, {})) {}
  void Describe(const metrics::DescSink& sink) override { sink(desc_); }
  void Collect(const metrics::MetricSink& sink, const metrics::Scrape&) override {
    // Holding the snapshot keeps `cert` below valid even if a reload replaces the current one
    // meanwhile.
    const auto snap = live_.Current();
    if (!snap || !snap->certificate) return;
    const auto& cert = *snap->certificate;
    // Label values must follow the order declared in desc_: subject, then serial. A double holds
    // Unix seconds exactly up to 2^53.
    auto m = metrics::NewConstMetric(desc_, metrics::ValueType::Gauge, static_cast<double>(cert.notAfter),
                                     {cert.subject, cert.serial});
    if (m) sink(std::move(m.value()));
  }

 private:
  Live& live_;
  const metrics::DescPtr desc_;
};

}  // namespace

std::shared_ptr<metrics::Collector> NewCertificateExpiryCollector(Live& live, std::string fqName) {
  return std::make_shared<CertificateExpiry>(live, std::move(fqName));
}

}  // namespace quorle::webconfig
