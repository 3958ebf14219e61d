// The serving certificate's expiry as a metric: a gauge whose value is the
// certificate's notAfter time in Unix seconds, labelled with its subject
// and serial number, so that an alert can fire weeks before it lapses.
#pragma once

#include <memory>
#include <string>

#include "platform/metrics/metrics.h"
#include "platform/webconfig/live.h"

namespace quorle::webconfig {

// Collects `fqName`{subject, serial} from the configuration in force at
// each scrape (so a renewed certificate shows at once); nothing without
// TLS. `live` must outlive the collector.
std::shared_ptr<metrics::Collector> NewCertificateExpiryCollector(Live& live, std::string fqName);

}  // namespace quorle::webconfig
