// The registry: checks collectors when they are registered and gathers them
// into sorted families on every scrape.

#include <algorithm>
#include <set>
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
std::vector<std::vector<Metric>> collectAll(const std::vector<std::shared_ptr<Collector>>& collectors) {
  std::vector<std::vector<Metric>> results(collectors.size());
  auto run = [&](size_t i) {
    collectors[i]->Collect([&results, i](Metric m) { results[i].push_back(std::move(m)); });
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

// Metrics ordered by their label values, compared one by one in the order of
// the label names. Within one family all metrics have the same label names.
bool lessByLabels(const Metric& a, const Metric& b) {
  size_t n = std::min(a.labelCount(), b.labelCount());
  for (size_t i = 0; i < n; i++) {
    int c = a.labelValue(i).compare(b.labelValue(i));
    if (c != 0) return c < 0;
  }
  return a.labelCount() < b.labelCount();
}

bool sameLabels(const Metric& a, const Metric& b) {
  if (a.labelCount() != b.labelCount()) return false;
  for (size_t i = 0; i < a.labelCount(); i++) {
    if (a.labelValue(i) != b.labelValue(i)) return false;
  }
  return true;
}

// Sorts the family's metrics and drops every metric whose label values were
// already seen, keeping the one collected first.
void sortAndDeduplicate(MetricFamily& family, std::vector<errors::Error>& errs) {
  auto& metrics = family.Metrics;
  std::stable_sort(metrics.begin(), metrics.end(), lessByLabels);
  size_t kept = 0;
  for (size_t i = 0; i < metrics.size(); i++) {
    if (kept > 0 && sameLabels(metrics[kept - 1], metrics[i])) {
      errs.push_back(errors::Errorf(
          "collected metric %s was collected before with the same name and label values",
          metrics[i].String().c_str()));
      continue;
    }
    if (kept != i) metrics[kept] = std::move(metrics[i]);
    kept++;
  }
  metrics.erase(metrics.begin() + static_cast<std::ptrdiff_t>(kept), metrics.end());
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

Gathered Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  std::vector<std::vector<Metric>> collected = collectAll(collectors);

  Gathered out;
  std::vector<errors::Error> errs;
  std::unordered_map<std::string, size_t> familyIndex;  // by name, into out.Families
  {
    std::shared_lock lock(mu_);
    for (auto& metrics : collected) {
      for (Metric& metric : metrics) {
        if (!metric.desc()) {
          errs.push_back(errors::Error::New("collected metric without a descriptor"));
          continue;
        }
        const Desc& desc = *metric.desc();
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
        MetricFamily& family = out.Families[at->second];
        if (family.Type != metric.type()) {
          errs.push_back(errors::Errorf("collected metric %s should be a %s",
                                        metric.String().c_str(),
                                        std::string(TypeName(family.Type)).c_str()));
          continue;
        }
        family.Metrics.push_back(std::move(metric));
      }
    }
  }
  std::sort(out.Families.begin(), out.Families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.Name < b.Name; });
  for (MetricFamily& family : out.Families) sortAndDeduplicate(family, errs);
  out.Err = combine(errs);
  return out;
}

}  // namespace quorle::metrics
