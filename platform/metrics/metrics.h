// The metrics library: descriptors, constant metrics, collectors and the
// registry that gathers them. It knows nothing of HTTP: the exposition
// handler and its scrape instrumentation live in handler.h.
//
// A collector describes its metric families once, when it is registered, and
// hands out fresh constant metrics on every gather. The registry checks both:
// descriptors at registration, metrics against their descriptors at gather.
// The exposition formats themselves live in exposition.h.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/errors/errors.h"

namespace quorle::metrics {

enum class ValueType { Counter, Gauge, Untyped };

// "counter", "gauge", "untyped": the type word of the text format.
std::string_view TypeName(ValueType type);

struct LabelPair {
  std::string name;
  std::string value;
};

// Name rules of the data model.
bool IsValidMetricName(std::string_view name);  // [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidLabelName(std::string_view name);   // [a-zA-Z_][a-zA-Z0-9_]*, not "__..."
bool IsValidUTF8(std::string_view s);           // no overlongs, surrogates or > U+10FFFF

// Describes one metric family member: full name, help, variable label names
// and constant labels. Building never fails; an invalid descriptor carries
// its error and is refused when its collector is registered. Immutable, so it
// may be shared between threads freely.
class Desc {
  struct Private {};

 public:
  static std::shared_ptr<const Desc> New(std::string fqName, std::string help,
                                         std::vector<std::string> variableLabels,
                                         std::map<std::string, std::string> constLabels);
  const std::string& fqName() const { return fqName_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& variableLabels() const { return variableLabels_; }
  const std::vector<LabelPair>& constLabelPairs() const { return constLabelPairs_; }  // sorted by name
  const errors::Error& err() const { return err_; }

  // Identity in a registry: the full name and the constant label values.
  const std::string& id() const { return id_; }
  // What all members of one family share: help and every label name.
  const std::string& dimensions() const { return dimensions_; }

  // Every label name, constant and variable, in ascending order.
  const std::vector<std::string>& sortedLabelNames() const { return sortedNames_; }
  // For position i of sortedLabelNames(): where its value comes from. Values
  // below variableLabels().size() index the metric's label values; the others,
  // minus that size, index constLabelPairs().
  const std::vector<size_t>& labelSlots() const { return slots_; }

  // Readable form for error texts:
  // Desc{fqName: "x", help: "y", constLabels: {A="a"}, variableLabels: [B C]}
  std::string String() const;

  Desc(Private, std::string fqName, std::string help, std::vector<std::string> variableLabels,
       std::map<std::string, std::string> constLabels);

 private:
  std::string fqName_;
  std::string help_;
  std::vector<std::string> variableLabels_;
  std::vector<LabelPair> constLabelPairs_;
  std::vector<std::string> sortedNames_;
  std::vector<size_t> slots_;
  std::string id_;
  std::string dimensions_;
  errors::Error err_;
};
using DescPtr = std::shared_ptr<const Desc>;

// Variable label values, in the descriptor's variable-label order. Shared, so
// that the metrics of one object (say, the counters of one interface) hold
// one copy between them.
using LabelValues = std::shared_ptr<const std::vector<std::string>>;

// One sample with its descriptor and label values. Made by NewConstMetric;
// cheap to move.
class Metric {
 public:
  const DescPtr& desc() const { return desc_; }
  ValueType type() const { return type_; }
  double value() const { return value_; }

  // The labels, constant and variable, in ascending order of name.
  size_t labelCount() const { return desc_->sortedLabelNames().size(); }
  const std::string& labelName(size_t i) const { return desc_->sortedLabelNames()[i]; }
  const std::string& labelValue(size_t i) const;
  // The variable label values, in the descriptor's variable-label order.
  const std::vector<std::string>& variableValues() const { return *values_; }
  std::vector<LabelPair> labels() const;

  // The sample as a text-format series: name{A="a",B="b"}; for error texts.
  std::string String() const;

 private:
  friend errors::Result<Metric> NewConstMetricSharing(DescPtr, ValueType, double, LabelValues);
  Metric(DescPtr desc, ValueType type, double value, LabelValues labelValues)
      : desc_(std::move(desc)), type_(type), value_(value), values_(std::move(labelValues)) {}

  DescPtr desc_;
  ValueType type_;
  double value_;
  LabelValues values_;  // never null
};

// Fails when the number of values differs from the descriptor's variable
// labels, a value is not valid UTF-8, or the descriptor is invalid.
errors::Result<Metric> NewConstMetric(DescPtr desc, ValueType type, double value,
                                      std::vector<std::string> labelValues);
// The same with values shared with other metrics; null counts as no values.
errors::Result<Metric> NewConstMetricSharing(DescPtr desc, ValueType type, double value,
                                             LabelValues labelValues);

using DescSink = std::function<void(DescPtr)>;
using MetricSink = std::function<void(Metric)>;

// What a collection may know about the gather it serves: when its result
// stops being wanted. A collector that waits on something slow (a daemon)
// gives up at `deadline` and leaves once stop is requested on `abandoned`;
// a collector that never waits may ignore both. The default: no deadline,
// never abandoned.
struct Scrape {
  using Clock = std::chrono::steady_clock;
  // Requested once the scrape's client has gone: nobody reads the result.
  std::stop_token abandoned;
  // By then the scrape must be answered, with whatever the collector has.
  Clock::time_point deadline = Clock::time_point::max();
};

// Anything the registry can gather from. Describe hands out every descriptor
// the collector will ever use; Collect hands out the current metrics, within
// what `scrape` allows. Collect may be called from several gathers at once.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(const DescSink& sink) = 0;
  virtual void Collect(const MetricSink& sink, const Scrape& scrape) = 0;
};

// One family as gathered: the metrics are sorted by label values.
struct MetricFamily {
  std::string Name;
  std::string Help;
  ValueType Type = ValueType::Untyped;
  std::vector<Metric> Metrics;
};

// What one gather yields: the families that could be gathered, and every
// problem met on the way (empty when there was none).
struct Gathered {
  std::vector<MetricFamily> Families;
  errors::Error Err;
};

// Holds collectors and gathers them. Thread-safe: Register and Gather may be
// called from any thread, Gather from several at once.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Calls Describe and refuses an invalid or duplicate descriptor or a
  // conflicting family. On refusal nothing of the collector is kept.
  errors::Error Register(std::shared_ptr<Collector> collector);

  // Asks every collector for its metrics, concurrently, and checks each
  // metric against the registered descriptors. Families come out sorted by
  // name, metrics by label values; families without metrics are left out.
  // Metrics that fail a check are left out and reported in Err: one problem
  // as its own text, several as "%d error(s) occurred:" and "\n* " + text each.
  // `scrape` is passed on to every collector.
  Gathered Gather(const Scrape& scrape = {}) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::unordered_map<std::string, DescPtr> descsByID_;
  std::unordered_map<std::string, std::string> dimensionsByName_;
};

}  // namespace quorle::metrics
