// The registry: checks collectors when they are registered and gathers them
// into sorted families on every scrape.

#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/metrics/metrics.h"

namespace quorle::metrics {
namespace {

// One error for many: a single error as its own text, several as a counted
// list.
errors::Error combine(const std::vector<errors::Error>& errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  std::string text = errors::Sprintf("%zu error(s) occurred:", errs.size());
  for (const auto& err : errs) {
    text += "\n* ";
    text += err.message();
  }
  return errors::Error::New(std::move(text));
}

// Runs every collector's Collect and returns what each handed out, in the
// order of `collectors`. Collectors run at the same time, each in a thread
// of its own, so a slow one holds up no other; the first runs in the
// calling thread.
std::vector<std::vector<Metric>> collectAll(const std::vector<std::shared_ptr<Collector>>& collectors,
                                           const Scrape& scrape) {
  std::vector<std::vector<Metric>> results(collectors.size());
  auto run = [&](size_t i) {
    collectors[i]->Collect([&results, i](Metric m) { results[i].push_back(std::move(m)); }, scrape);
  };
  {
    std::vector<std::jthread> threads;  // joined at the end of this block
    std::vector<size_t> inThisThread;
    for (size_t i = 1; i < collectors.size(); i++) {
      try {
        threads.emplace_back(run, i);
      } catch (const std::system_error&) {
        inThisThread.push_back(i);  // no thread to be had: collect here
      }
    }
    if (!collectors.empty()) run(0);
    for (size_t i : inThisThread) run(i);
  }
  return results;
}

// Sorts the family's metrics and drops every metric whose label values were
// already seen, keeping the one collected first.
//
// The label values are looked up once into a flat table of views, and an
// index is sorted against it: a comparison then reads adjacent views instead
// of walking each metric's descriptor again.
void sortAndDeduplicate(MetricFamily& family, std::vector<errors::Error>& errs) {
  auto& metrics = family.Metrics;
  const size_t n = metrics.size();
  size_t width = 0;
  for (const Metric& m : metrics) width = std::max(width, m.labelCount());
  std::vector<std::string_view> values(n * width);
  std::vector<size_t> counts(n);
  for (size_t i = 0; i < n; i++) {
    counts[i] = metrics[i].labelCount();
    for (size_t k = 0; k < counts[i]; k++) values[i * width + k] = metrics[i].labelValue(k);
  }
  // Label values compared one by one in the order of the label names, then
  // the shorter label set first.
  auto less = [&](size_t a, size_t b) {
    const size_t common = std::min(counts[a], counts[b]);
    const std::string_view* va = &values[a * width];
    const std::string_view* vb = &values[b * width];
    for (size_t k = 0; k < common; k++) {
      int c = va[k].compare(vb[k]);
      if (c != 0) return c < 0;
    }
    return counts[a] < counts[b];
  };
  // Collectors that emit in exposition order (the usual case) cost one pass.
  bool inOrder = true;
  for (size_t i = 1; i < n && inOrder; i++) inOrder = less(i - 1, i);
  if (inOrder) return;

  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), less);

  // A metric equal to the one before it in the sorted order repeats an
  // earlier label set (the sort is stable, so the first collected stays).
  std::vector<bool> repeated(n, false);
  for (size_t j = 1; j < n; j++) repeated[j] = !less(order[j - 1], order[j]);

  std::vector<Metric> sorted;
  sorted.reserve(n);
  for (size_t j = 0; j < n; j++) {
    Metric& m = metrics[order[j]];
    if (repeated[j]) {
      errs.push_back(errors::Errorf(
          "collected metric %s was collected before with the same name and label values",
          m.String().c_str()));
      continue;
    }
    sorted.push_back(std::move(m));
  }
  metrics = std::move(sorted);
}

}  // namespace

errors::Error Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return errors::Error::New("cannot register a null collector");
  std::vector<DescPtr> descs;
  collector->Describe([&descs](DescPtr d) { descs.push_back(std::move(d)); });

  std::unique_lock lock(mu_);
  if (std::find(collectors_.begin(), collectors_.end(), collector) != collectors_.end()) {
    return errors::Error::New("duplicate metrics collector registration attempted");
  }
  // Checked against what is registered and against the collector's own
  // earlier descriptors; a descriptor described twice counts once.
  std::unordered_map<std::string, DescPtr> newByID;
  std::unordered_map<std::string, std::string> newDimensions;
  for (const DescPtr& desc : descs) {
    if (!desc) return errors::Error::New("collector described a null descriptor");
    if (desc->err()) {
      return errors::Errorf("descriptor %s is invalid: %s", desc->String().c_str(),
                            desc->err().message().c_str());
    }
    if (descsByID_.contains(desc->id())) {
      return errors::Errorf(
          "descriptor %s already exists with the same fully-qualified name and const label values",
          desc->String().c_str());
    }
    auto registered = dimensionsByName_.find(desc->fqName());
    auto described = newDimensions.find(desc->fqName());
    if ((registered != dimensionsByName_.end() && registered->second != desc->dimensions()) ||
        (described != newDimensions.end() && described->second != desc->dimensions())) {
      return errors::Errorf(
          "a previously registered descriptor with the same fully-qualified name as %s has "
          "different label names or a different help string",
          desc->String().c_str());
    }
    newByID.emplace(desc->id(), desc);
    newDimensions.emplace(desc->fqName(), desc->dimensions());
  }
  descsByID_.merge(newByID);
  dimensionsByName_.merge(newDimensions);
  collectors_.push_back(std::move(collector));
  return {};
}

Gathered Registry::Gather(const Scrape& scrape) const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  std::vector<std::vector<Metric>> collected = collectAll(collectors, scrape);

  Gathered out;
  std::vector<errors::Error> errs;
  std::unordered_map<std::string, size_t> familyIndex;  // by name, into out.Families
  // Descriptors already found registered, with their family: a collector
  // hands out thousands of metrics over a handful of descriptors, so each
  // descriptor is looked up by its identity once per gather.
  std::unordered_map<const Desc*, size_t> checked;
  {
    std::shared_lock lock(mu_);
    for (auto& metrics : collected) {
      for (Metric& metric : metrics) {
        if (!metric.desc()) {
          errs.push_back(errors::Error::New("collected metric without a descriptor"));
          continue;
        }
        const Desc& desc = *metric.desc();
        auto known = checked.find(&desc);
        if (known == checked.end()) {
          auto registered = descsByID_.find(desc.id());
          if (registered == descsByID_.end() ||
              (registered->second.get() != &desc &&
               registered->second->dimensions() != desc.dimensions())) {
            errs.push_back(errors::Errorf("collected metric %s with unregistered descriptor %s",
                                          metric.String().c_str(), desc.String().c_str()));
            continue;
          }
          auto [at, isNew] = familyIndex.try_emplace(desc.fqName(), out.Families.size());
          if (isNew) out.Families.push_back({desc.fqName(), desc.help(), metric.type(), {}});
          known = checked.emplace(&desc, at->second).first;
        }
        MetricFamily& family = out.Families[known->second];
        if (family.Type != metric.type()) {
          errs.push_back(errors::Errorf("collected metric %s should be a %s",
                                        metric.String().c_str(),
                                        std::string(TypeName(family.Type)).c_str()));
          continue;
        }
        family.Metrics.push_back(std::move(metric));
      }
      std::vector<Metric>().swap(metrics);  // all moved out: give the memory back now
    }
  }
  std::sort(out.Families.begin(), out.Families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.Name < b.Name; });
  for (MetricFamily& family : out.Families) sortAndDeduplicate(family, errs);
  out.Err = combine(errs);
  return out;
}

}  // namespace quorle::metrics
