// The metrics library: descriptors, constant metrics, collectors, the
// registry that gathers them, and the exposition handler with its scrape
// instrumentation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/http.h"

namespace quorle::metrics {

enum class ValueType { Counter, Gauge, Untyped };

struct LabelPair {
  std::string name;
  std::string value;
};

// Describes one metric family member: full name, help, variable label names
// and constant labels. Building never fails; an invalid descriptor carries
// its error and is refused when its collector is registered.
class Desc {
 public:
  static std::shared_ptr<const Desc> New(std::string fqName, std::string help,
                                         std::vector<std::string> variableLabels,
                                         std::map<std::string, std::string> constLabels);
  const std::string& fqName() const;
  const std::string& help() const;
  const std::vector<std::string>& variableLabels() const;
  const std::vector<LabelPair>& constLabelPairs() const;  // sorted by name
  const errors::Error& err() const;

  // (members are declared by the implementation)
};
using DescPtr = std::shared_ptr<const Desc>;

// One sample with its descriptor and label values.
class Metric {
 public:
  // (declared by the implementation)
};

// Fails when the number of values differs from the descriptor's variable
// labels, a value is not valid UTF-8, or the descriptor is invalid.
errors::Result<Metric> NewConstMetric(DescPtr desc, ValueType type, double value,
                                      std::vector<std::string> labelValues);

using DescSink = std::function<void(DescPtr)>;
using MetricSink = std::function<void(Metric)>;

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(const DescSink& sink) = 0;
  virtual void Collect(const MetricSink& sink) = 0;
};

class Registry {
 public:
  // Calls Describe and refuses an invalid or duplicate descriptor or a
  // conflicting family.
  errors::Error Register(std::shared_ptr<Collector> collector);
  // (Gather and the families are declared by the implementation)
};

// Exposition handler settings.
struct HandlerOpts {
  // Receives gathering and encoding failures (the service passes Log->Println).
  std::function<void(std::string_view what, const errors::Error& err)> ErrorLog;
  bool DisableCompression = false;
};

// The exposition handler over `registry`.
http::Handler HandlerFor(Registry& registry, HandlerOpts opts);

// Wraps `next` in the scrape counter (by code, "200"/"500"/"503" from start)
// and the in-flight gauge, both registered in `registry`.
errors::Result<http::Handler> InstrumentMetricHandler(Registry& registry, http::Handler next);

}  // namespace quorle::metrics
