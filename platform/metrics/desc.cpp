// Descriptors, constant metrics and the name rules they are checked against.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <set>

#include "platform/metrics/exposition.h"
#include "platform/metrics/metrics.h"
#include "platform/utf8/utf8.h"

namespace quorle::metrics {
namespace {

// Plain ASCII ranges, so the answer doesn't depend on the locale. The colon is left out here
// because only metric names may hold it; IsValidMetricName adds it.
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Separates the parts of identity keys; valid UTF-8 never contains this byte.
constexpr char kSep = '\xff';

// A double-quoted, escaped form of s for error texts: printable ASCII stays,
// everything else becomes an escape.
std::string quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The bytes are read as unsigned: a negative char shifted right would index kHex before its
  // start. Byte 0xc3 comes out as \xc3.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        }
    }
  }
  out += '"';
  return out;
}

// The first problem of a descriptor's names and values, or the empty error.
errors::Error checkDesc(const std::string& fqName, const std::vector<std::string>& variableLabels,
                        const std::vector<LabelPair>& constLabels) {
  if (!IsValidMetricName(fqName)) {
    return errors::Errorf("%s is not a valid metric name", quote(fqName).c_str());
  }
  // The views point into constLabels and variableLabels, which outlive the set.
  std::set<std::string_view> seen;
  for (const auto& pair : constLabels) {
    if (!IsValidLabelName(pair.name)) {
      return errors::Errorf("%s is not a valid label name for metric %s", quote(pair.name).c_str(),
                            quote(fqName).c_str());
    }
    if (!IsValidUTF8(pair.value)) {
      return errors::Errorf("label value %s is not valid UTF-8", quote(pair.value).c_str());
    }
    // Desc's constructor builds the pairs from a std::map, so constant names can't repeat among
    // themselves and the insert result needs no check.
    seen.insert(pair.name);
  }
  for (const auto& name : variableLabels) {
    if (!IsValidLabelName(name)) {
      return errors::Errorf("%s is not a valid label name for metric %s", quote(name).c_str(),
                            quote(fqName).c_str());
    }
    // The insert fails both for a variable name given twice and for one that a constant label
    // already uses.
    if (!seen.insert(name).second) {
      return errors::Errorf("duplicate label names in constant and variable labels for metric %s",
                            quote(fqName).c_str());
    }
  }
  return {};
}

}  // namespace

std::string_view TypeName(ValueType type) {
  switch (type) {
    case ValueType::Counter: return "counter";
    case ValueType::Gauge: return "gauge";
    // Leaving the switch here gives values outside the enum the same text as Untyped.
    case ValueType::Untyped: break;
  }
  return "untyped";
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    // A digit is refused only in first place: "X9_:" passes and "9x" doesn't. Bytes above 0x7f
    // match none of the ranges, so non-ASCII names fail too.
    if (!(isNameStart(c) || c == ':' || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  // Prometheus reserves the double underscore prefix for internal labels such as __name__; a
  // single one, as in "_a", is fine.
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (!(isNameStart(c) || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

bool IsValidUTF8(std::string_view s) {
  // Label values are nearly always ASCII, which is valid whatever follows:
  // eight bytes at a time are looked at for a high bit before the full check.
  constexpr uint64_t kHighBits = 0x8080808080808080;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    // memcpy reads the word without any alignment requirement. Byte order doesn't matter, since
    // the mask tests the same bit in each byte.
    std::memcpy(&word, s.data() + i, sizeof word);
    if (word & kHighBits) return utf8::Valid(s);
  }
  // At most seven bytes are left for this loop.
  for (; i < s.size(); i++) {
    if (static_cast<unsigned char>(s[i]) & 0x80) return utf8::Valid(s);
  }
  return true;
}

std::shared_ptr<const Desc> Desc::New(std::string fqName, std::string help,
                                      std::vector<std::string> variableLabels,
                                      std::map<std::string, std::string> constLabels) {
  // Creation doesn't fail on bad names: the descriptor is returned with its problem in err(), and
  // NewConstMetricSharing refuses it later.
  return std::make_shared<const Desc>(Private{}, std::move(fqName), std::move(help),
                                      std::move(variableLabels), std::move(constLabels));
}

Desc::Desc(Private, std::string fqName, std::string help, std::vector<std::string> variableLabels,
           std::map<std::string, std::string> constLabels)
    : fqName_(std::move(fqName)), help_(std::move(help)), variableLabels_(std::move(variableLabels)) {
  // The map iterates by name, so constLabelPairs_ is sorted. Map keys are const, hence the name is
  // copied while the value is moved.
  for (auto& [name, value] : constLabels) constLabelPairs_.push_back({name, std::move(value)});
  // The check reads the members, because the parameters have been moved from by now.
  err_ = checkDesc(fqName_, variableLabels_, constLabelPairs_);

  // Merge both kinds of label into one order by name, remembering where each
  // value will come from.
  const size_t nVar = variableLabels_.size();
  // A slot numbers the variable labels first, in the order given, then the constant ones. With
  // {VM, DEVICE, MAC} and the constant HOST, the slots are 0, 1, 2 and 3, and sorting by name
  // gives {1, 3, 2, 0}: DEVICE, HOST, MAC, VM.
  std::vector<size_t> order(nVar + constLabelPairs_.size());
  std::iota(order.begin(), order.end(), 0);
  auto nameAt = [&](size_t slot) -> const std::string& {
    return slot < nVar ? variableLabels_[slot] : constLabelPairs_[slot - nVar].name;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return nameAt(a) < nameAt(b); });
  for (size_t slot : order) sortedNames_.push_back(nameAt(slot));
  slots_ = std::move(order);

  // The id holds the name and the constant values, not the label names or the help: "m" with c="1"
  // gives "m", kSep, "1". The values stand in the order of their label names.
  id_ = fqName_;
  for (const auto& pair : constLabelPairs_) (id_ += kSep) += pair.value;
  // The help text isn't checked for UTF-8 and might contain kSep, so its length goes in front to
  // mark where it ends. Help "help" with labels c and x gives "4:help", then kSep and "c", then
  // kSep and "x".
  dimensions_ = std::to_string(help_.size()) + ":" + help_;
  for (const auto& name : sortedNames_) (dimensions_ += kSep) += name;
}

// Constant labels appear in name order, variable labels in the order they were given.
std::string Desc::String() const {
  std::string out = "Desc{fqName: " + quote(fqName_) + ", help: " + quote(help_) + ", constLabels: {";
  for (size_t i = 0; i < constLabelPairs_.size(); i++) {
    if (i > 0) out += ",";
    out += constLabelPairs_[i].name + "=" + quote(constLabelPairs_[i].value);
  }
  out += "}, variableLabels: [";
  for (size_t i = 0; i < variableLabels_.size(); i++) {
    if (i > 0) out += " ";
    out += variableLabels_[i];
  }
  out += "]}";
  return out;
}

const std::string& Metric::labelValue(size_t i) const {
  const std::vector<std::string>& values = *values_;
  size_t slot = desc_->labelSlots()[i];
  // Relies on there being exactly one value per variable label, which NewConstMetricSharing
  // checks. With three values, slot 3 is therefore the first constant pair.
  return slot < values.size() ? values[slot] : desc_->constLabelPairs()[slot - values.size()].value;
}

std::vector<LabelPair> Metric::labels() const {
  std::vector<LabelPair> out;
  for (size_t i = 0; i < labelCount(); i++) out.push_back({labelName(i), labelValue(i)});
  return out;
}

std::string Metric::String() const {
  std::string out = desc_->fqName();
  AppendLabels(out, *this);
  return out;
}

errors::Result<Metric> NewConstMetric(DescPtr desc, ValueType type, double value,
                                      std::vector<std::string> labelValues) {
  return NewConstMetricSharing(
      std::move(desc), type, value,
      std::make_shared<const std::vector<std::string>>(std::move(labelValues)));
}

errors::Result<Metric> NewConstMetricSharing(DescPtr desc, ValueType type, double value,
                                             LabelValues labelValues) {
  // A null handle counts as an empty list, so the code below can dereference it; the count check
  // then accepts it only for a descriptor without variable labels.
  if (!labelValues) labelValues = std::make_shared<const std::vector<std::string>>();
  if (!desc) return errors::Error::New("constant metric without a descriptor");
  // Comes before the checks on the values, so a broken descriptor reports its own problem first.
  if (desc->err()) return desc->err();
  if (labelValues->size() != desc->variableLabels().size()) {
    return errors::Errorf(
        "inconsistent label cardinality: %s has %zu variable labels but %zu values were given",
        quote(desc->fqName()).c_str(), desc->variableLabels().size(), labelValues->size());
  }
  for (const auto& v : *labelValues) {
    if (!IsValidUTF8(v)) {
      return errors::Errorf("label value %s is not valid UTF-8", quote(v).c_str());
    }
  }
  return Metric(std::move(desc), type, value, std::move(labelValues));
}

}  // namespace quorle::metrics
