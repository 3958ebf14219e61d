// Format negotiation and the encoders of the exposition formats.

#include "platform/metrics/exposition.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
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

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void appendProto(std::string& out, Format format, const MetricFamily& family) {
  dto::MetricFamily message = ToProto(family);
  std::string text;
  switch (format) {
    case Format::ProtoDelimited: {
      std::string body = message.SerializeAsString();
      appendVarint(out, body.size());
      out += body;
      return;
    }
    case Format::ProtoText:
      google::protobuf::TextFormat::PrintToString(message, &text);
      break;
    default: {
      google::protobuf::TextFormat::Printer printer;
      printer.SetSingleLineMode(true);
      printer.PrintToString(message, &text);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      break;
    }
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
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (value == 0) {  // also -0
    out += '0';
    return;
  }
  // The shortest round-trip digits in exponent form tell the decimal exponent.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  int exponent = 0;
  size_t e = text.find('e');
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  if (exponent < -4 || exponent >= 6) {
    out += text;
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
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
  for (const Metric& metric : family.Metrics) {
    out += family.Name;
    AppendLabels(out, metric);
    out += ' ';
    AppendValue(out, metric.value());
    out += '\n';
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

void AppendFamily(std::string& out, Format format, const MetricFamily& family) {
  if (format == Format::Text) {
    AppendText(out, family);
  } else {
    appendProto(out, format, family);
  }
}

errors::Error EncodeFamily(io::Writer& w, Format format, const MetricFamily& family,
                           std::string& buffer) {
  buffer.clear();
  AppendFamily(buffer, format, family);
  if (buffer.empty()) return {};
  return io::Complete(w.Write(buffer), buffer.size());
}

}  // namespace quorle::metrics
