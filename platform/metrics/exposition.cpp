// Format negotiation and the encoders of the exposition formats.

#include "platform/metrics/exposition.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/metrics/proto.h"

namespace quorle::metrics {
namespace {

constexpr std::string_view kProtoName = "io.prometheus.client.MetricFamily";

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// Splits s at every `sep`; an empty s gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A parameter value, without the double quotes of a quoted string.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// One entry of an Accept header: "type/subtype;name=value;q=0.5".
struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  double q = 1;
  std::vector<std::pair<std::string_view, std::string_view>> params;

  std::string_view param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return {};
  }
};

// The media ranges of an Accept value, most preferred first. Entries
// without a "/" (other than a bare "*") are skipped; an unreadable q counts
// as 0.
std::vector<MediaRange> parseAccept(std::string_view accept) {
  std::vector<MediaRange> ranges;
  for (std::string_view entry : split(accept, ',')) {
    std::vector<std::string_view> parts = split(entry, ';');
    MediaRange range;
    std::string_view mediaType = trimSpace(parts[0]);
    if (mediaType == "*") {
      range.type = range.subtype = "*";
    } else {
      size_t slash = mediaType.find('/');
      if (slash == std::string_view::npos) continue;
      range.type = mediaType.substr(0, slash);
      range.subtype = mediaType.substr(slash + 1);
    }
    for (size_t i = 1; i < parts.size(); i++) {
      std::string_view param = trimSpace(parts[i]);
      size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = trimSpace(param.substr(0, eq));
      std::string_view value = unquote(trimSpace(param.substr(eq + 1)));
      if (name == "q") {
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), range.q);
        if (ec != std::errc() || end != value.data() + value.size()) range.q = 0;
      } else {
        range.params.emplace_back(name, value);
      }
    }
    ranges.push_back(std::move(range));
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    bool aType = a.type != "*", bType = b.type != "*";
    if (aType != bType) return aType;
    bool aSub = a.subtype != "*", bSub = b.subtype != "*";
    return aSub && !bSub;
  });
  return ranges;
}

// Appends s with backslash, line feed and (when `quote`) the double quote
// replaced by their escapes; runs of ordinary bytes are copied whole.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const char* escape;
    switch (s[i]) {
      case '\\': escape = "\\\\"; break;
      case '\n': escape = "\\n"; break;
      case '"':
        if (!quote) continue;
        escape = "\\\"";
        break;
      default: continue;
    }
    out.append(s.data() + run, i - run);
    out += escape;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

// A whole number below 2^53 in magnitude as AppendValue writes it: plain up
// to six digits, otherwise one digit, the rest without trailing zeros after a
// point, and the exponent of at least two digits ("1.234567e+06", "1e+15").
// At most 22 bytes are written at p; returns their end.
char* putWhole(char* p, int64_t n) {
  if (n < 0) {
    *p++ = '-';
    n = -n;
  }
  char* end = std::to_chars(p, p + 20, n).ptr;
  const int exponent = static_cast<int>(end - p) - 1;
  if (exponent < 6) return end;
  while (end[-1] == '0') end--;  // the first digit is never 0
  if (end - p > 1) {
    std::memmove(p + 2, p + 1, static_cast<size_t>(end - p - 1));
    p[1] = '.';
    end++;
  } else {
    end = p + 1;
  }
  *end++ = 'e';
  *end++ = '+';
  *end++ = static_cast<char>('0' + exponent / 10);
  *end++ = static_cast<char>('0' + exponent % 10);
  return end;
}

// The longest value AppendValue writes: "-1.7976931348623157e+308" and the
// like are 24 bytes.
constexpr size_t kMaxValueText = 32;

// A sample value as AppendValue writes it, at p, which has room for
// kMaxValueText bytes; returns the end.
char* putValue(char* p, double value) {
  if (std::isnan(value)) return std::copy_n("NaN", 3, p);
  if (std::isinf(value)) return std::copy_n(value > 0 ? "+Inf" : "-Inf", 4, p);
  if (value == 0) {  // also -0
    *p = '0';
    return p + 1;
  }
  // Whole numbers below 2^53 (every counter a host reports) skip the search
  // for the shortest digits: every such number is a double of its own, so
  // its shortest digits are its decimal digits without trailing zeros.
  if (std::fabs(value) < 0x1p53 && value == std::trunc(value)) return putWhole(p, static_cast<int64_t>(value));
  // The shortest round-trip digits in exponent form tell the decimal exponent.
  char* end = std::to_chars(p, p + kMaxValueText, value, std::chars_format::scientific).ptr;
  std::string_view text(p, static_cast<size_t>(end - p));
  int exponent = 0;
  size_t e = text.find('e');
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  if (exponent < -4 || exponent >= 6) return end;
  return std::to_chars(p, p + kMaxValueText, value, std::chars_format::fixed).ptr;
}

// s escaped as a label value, at p, which has room for twice its size;
// returns the end.
char* putEscapedLabelValue(char* p, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\': *p++ = '\\'; *p++ = '\\'; break;
      case '\n': *p++ = '\\'; *p++ = 'n'; break;
      case '"': *p++ = '\\'; *p++ = '"'; break;
      default: *p++ = c;
    }
  }
  return p;
}

// The protocol-buffer wire format, as far as the exposition needs it. Every
// field number used is below 16, so every tag is one byte.
namespace wire {

constexpr char tag(int field, int wireType) { return static_cast<char>(field << 3 | wireType); }
constexpr int kVarint = 0, kFixed64 = 1, kLength = 2;

size_t varintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) n++;
  return n;
}

char* putVarint(char* p, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>((v & 0x7f) | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

// A length-delimited field holding `size` bytes: tag, length, then the bytes.
size_t fieldSize(size_t size) { return 1 + varintSize(size) + size; }

char* putHeader(char* p, int field, size_t size) {
  *p++ = tag(field, kLength);
  return putVarint(p, size);
}

char* putString(char* p, int field, std::string_view s) {
  p = putHeader(p, field, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// A double is eight bytes, least significant first, as its bits stand: NaN
// payloads and the sign of zero go out unchanged.
char* putDouble(char* p, double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; i++) *p++ = static_cast<char>(bits >> (8 * i));
  return p;
}

// Field numbers of the data model (metrics.proto).
constexpr int kFamilyName = 1, kFamilyHelp = 2, kFamilyType = 3, kFamilyMetric = 4;
constexpr int kMetricLabel = 1, kLabelName = 1, kLabelValue = 2, kValueValue = 1;

// The field of the Metric message that carries a value of `type`.
int valueField(ValueType type) {
  switch (type) {
    case ValueType::Counter: return 3;
    case ValueType::Gauge: return 2;
    case ValueType::Untyped: break;
  }
  return 5;
}

// The MetricType enum's number for `type`.
int typeNumber(ValueType type) {
  switch (type) {
    case ValueType::Counter: return 0;
    case ValueType::Gauge: return 1;
    case ValueType::Untyped: break;
  }
  return 3;
}

// The value message (Counter, Gauge, Untyped): its one double field.
constexpr size_t kValueMessageSize = 1 + 8;

size_t labelPairSize(std::string_view name, std::string_view value) {
  return fieldSize(name.size()) + fieldSize(value.size());
}

size_t metricSize(const Metric& metric) {
  size_t size = fieldSize(kValueMessageSize);
  for (size_t i = 0; i < metric.labelCount(); i++) {
    size += fieldSize(labelPairSize(metric.labelName(i), metric.labelValue(i)));
  }
  return size;
}

char* putMetric(char* p, const Metric& metric, size_t size) {
  p = putHeader(p, kFamilyMetric, size);
  for (size_t i = 0; i < metric.labelCount(); i++) {
    const std::string& name = metric.labelName(i);
    const std::string& value = metric.labelValue(i);
    p = putHeader(p, kMetricLabel, labelPairSize(name, value));
    p = putString(p, kLabelName, name);
    p = putString(p, kLabelValue, value);
  }
  p = putHeader(p, valueField(metric.type()), kValueMessageSize);
  *p++ = tag(kValueValue, kFixed64);
  return putDouble(p, metric.value());
}

}  // namespace wire

// The protocol-buffer text forms go through the message objects: they are
// for people reading a page, not for scrapes.
void appendProtoText(std::string& out, Format format, const MetricFamily& family) {
  dto::MetricFamily message = ToProto(family);
  std::string text;
  if (format == Format::ProtoText) {
    google::protobuf::TextFormat::PrintToString(message, &text);
  } else {
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.PrintToString(message, &text);
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  out += text;
  out += '\n';
}

}  // namespace

std::string_view ContentType(Format format) {
  switch (format) {
    case Format::ProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::ProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case Format::ProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
    case Format::Text: break;
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

Format Negotiate(std::string_view accept) {
  for (const MediaRange& range : parseAccept(accept)) {
    bool isProto = range.type == "application" && range.subtype == "vnd.google.protobuf";
    if (isProto && range.param("proto") == kProtoName) {
      std::string_view encoding = range.param("encoding");
      if (encoding == "delimited") return Format::ProtoDelimited;
      if (encoding == "text") return Format::ProtoText;
      if (encoding == "compact-text") return Format::ProtoCompactText;
    }
    std::string_view version = range.param("version");
    if (range.type == "text" && range.subtype == "plain" && (version == "0.0.4" || version.empty())) {
      return Format::Text;
    }
  }
  return Format::Text;
}

bool GzipAccepted(std::string_view acceptEncoding) {
  for (std::string_view entry : split(acceptEncoding, ',')) {
    entry = trimSpace(entry);
    if (entry == "gzip" || entry.starts_with("gzip;")) return true;
  }
  return false;
}

void AppendEscapedHelp(std::string& out, std::string_view help) {
  appendEscaped(out, help, false);
}

void AppendEscapedLabelValue(std::string& out, std::string_view value) {
  appendEscaped(out, value, true);
}

void AppendValue(std::string& out, double value) {
  char buf[kMaxValueText];
  out.append(buf, putValue(buf, value));
}

std::string FormatValue(double value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

void AppendLabels(std::string& out, const Metric& metric) {
  size_t n = metric.labelCount();
  if (n == 0) return;
  out += '{';
  for (size_t i = 0; i < n; i++) {
    if (i > 0) out += ',';
    out += metric.labelName(i);
    out += "=\"";
    AppendEscapedLabelValue(out, metric.labelValue(i));
    out += '"';
  }
  out += '}';
}

void AppendText(std::string& out, const MetricFamily& family) {
  if (family.Metrics.empty()) return;
  out += "# HELP ";
  out += family.Name;
  out += ' ';
  AppendEscapedHelp(out, family.Help);
  out += "\n# TYPE ";
  out += family.Name;
  out += ' ';
  out += TypeName(family.Type);
  out += '\n';
  // What every line of one descriptor shares is written out once: the name,
  // the label names and the constant labels' values fill the pieces between
  // the variable values (`name{A="` value `",B="b",C="` value `"} `).
  const Desc* layoutOf = nullptr;
  std::vector<std::string> pieces;
  std::vector<size_t> variables;  // for each piece but the last: the value that follows it
  size_t piecesSize = 0;
  for (const Metric& metric : family.Metrics) {
    const Desc& desc = *metric.desc();
    if (&desc != layoutOf) {
      layoutOf = &desc;
      pieces.assign(1, family.Name);
      variables.clear();
      const size_t nVar = desc.variableLabels().size();
      for (size_t i = 0; i < desc.sortedLabelNames().size(); i++) {
        std::string& piece = pieces.back();
        piece += i == 0 ? '{' : ',';
        piece += desc.sortedLabelNames()[i];
        piece += "=\"";
        const size_t slot = desc.labelSlots()[i];
        if (slot < nVar) {
          variables.push_back(slot);
          pieces.emplace_back("\"");
        } else {
          AppendEscapedLabelValue(piece, desc.constLabelPairs()[slot - nVar].value);
          piece += '"';
        }
      }
      if (!desc.sortedLabelNames().empty()) pieces.back() += '}';
      pieces.back() += ' ';
      piecesSize = 0;
      for (const std::string& piece : pieces) piecesSize += piece.size();
    }
    // The line is written into room made for its longest form (every value
    // byte escaped), then cut to what was written.
    const std::vector<std::string>& values = metric.variableValues();
    size_t room = piecesSize + kMaxValueText + 1;
    for (size_t v : variables) room += 2 * values[v].size();
    const size_t at = out.size();
    out.resize(at + room);
    char* p = out.data() + at;
    for (size_t k = 0; k < variables.size(); k++) {
      p = std::copy(pieces[k].begin(), pieces[k].end(), p);
      p = putEscapedLabelValue(p, values[variables[k]]);
    }
    p = std::copy(pieces.back().begin(), pieces.back().end(), p);
    p = putValue(p, metric.value());
    *p++ = '\n';
    out.resize(static_cast<size_t>(p - out.data()));
  }
}

dto::MetricFamily ToProto(const MetricFamily& family) {
  dto::MetricFamily message;
  message.set_name(family.Name);
  message.set_help(family.Help);
  switch (family.Type) {
    case ValueType::Counter: message.set_type(dto::COUNTER); break;
    case ValueType::Gauge: message.set_type(dto::GAUGE); break;
    case ValueType::Untyped: message.set_type(dto::UNTYPED); break;
  }
  for (const Metric& metric : family.Metrics) {
    dto::Metric* m = message.add_metric();
    for (size_t i = 0; i < metric.labelCount(); i++) {
      dto::LabelPair* pair = m->add_label();
      pair->set_name(metric.labelName(i));
      pair->set_value(metric.labelValue(i));
    }
    switch (metric.type()) {
      case ValueType::Counter: m->mutable_counter()->set_value(metric.value()); break;
      case ValueType::Gauge: m->mutable_gauge()->set_value(metric.value()); break;
      case ValueType::Untyped: m->mutable_untyped()->set_value(metric.value()); break;
    }
  }
  return message;
}

void AppendProtoDelimited(std::string& out, const MetricFamily& family) {
  // Every message's size comes before its bytes: the metrics' sizes are
  // taken first, then the whole family is written into space made for it.
  std::vector<size_t> sizes;
  sizes.reserve(family.Metrics.size());
  size_t body = wire::fieldSize(family.Name.size()) + wire::fieldSize(family.Help.size()) + 1 +
                wire::varintSize(static_cast<uint64_t>(wire::typeNumber(family.Type)));
  for (const Metric& metric : family.Metrics) {
    sizes.push_back(wire::metricSize(metric));
    body += wire::fieldSize(sizes.back());
  }
  const size_t at = out.size();
  out.resize(at + wire::varintSize(body) + body);
  char* p = wire::putVarint(out.data() + at, body);
  p = wire::putString(p, wire::kFamilyName, family.Name);
  p = wire::putString(p, wire::kFamilyHelp, family.Help);
  *p++ = wire::tag(wire::kFamilyType, wire::kVarint);
  p = wire::putVarint(p, static_cast<uint64_t>(wire::typeNumber(family.Type)));
  for (size_t i = 0; i < family.Metrics.size(); i++) p = wire::putMetric(p, family.Metrics[i], sizes[i]);
}

void AppendFamily(std::string& out, Format format, const MetricFamily& family) {
  switch (format) {
    case Format::Text: AppendText(out, family); return;
    case Format::ProtoDelimited: AppendProtoDelimited(out, family); return;
    case Format::ProtoText:
    case Format::ProtoCompactText: appendProtoText(out, format, family); return;
  }
}

}  // namespace quorle::metrics
