// The exposition formats: the text format 0.0.4 and the three protocol-buffer
// forms, how a client's Accept and Accept-Encoding headers choose among them,
// and the encoders that append gathered families to a page in each.
#pragma once

#include <string>
#include <string_view>

#include "platform/metrics/metrics.h"

namespace quorle::metrics {

enum class Format {
  Text,              // text/plain; version=0.0.4
  ProtoDelimited,    // varint length, then one MetricFamily message
  ProtoText,         // protocol-buffer text form, then a line feed
  ProtoCompactText,  // the same on one line, then a line feed
};

// The Content-Type header value that announces `format`.
std::string_view ContentType(Format format);

// The format for an Accept header value (several header lines joined with
// ","). Media ranges are tried by q value, highest first, a specific type
// before a wildcard, and in header order otherwise; the first one that names a
// format decides. No match, or no header, gives Format::Text.
Format Negotiate(std::string_view accept);

// True when an entry of the Accept-Encoding value, white space trimmed, is
// exactly "gzip" or begins with "gzip;". The q value is not looked at.
bool GzipAccepted(std::string_view acceptEncoding);

// Appends one family in `format` to `out`.
void AppendFamily(std::string& out, Format format, const MetricFamily& family);

// Appends one family as a delimited MetricFamily message (its size as a
// varint, then the message), written straight in the wire format: the bytes
// are those the generated message's serialisation gives for ToProto(family)
// (proto.h), fields in number order, every field of the message set.
void AppendProtoDelimited(std::string& out, const MetricFamily& family);

// Appends one family in the text format: HELP line, TYPE line, one line per
// metric. A family without metrics appends nothing.
void AppendText(std::string& out, const MetricFamily& family);

// Appends {name="value",...} for the metric's labels (nothing when it has none).
void AppendLabels(std::string& out, const Metric& metric);

// Appends a sample value as the text format writes it: "+Inf", "-Inf",
// "NaN", or the shortest text that reads back as the same double, in
// exponent form when the decimal exponent is below -4 or at least 6
// ("0.0001", "123456", "1e+06", "9.007199254740992e+15").
void AppendValue(std::string& out, double value);
std::string FormatValue(double value);

// Text-format escapes: HELP text escapes backslash and line feed; label
// values also escape the double quote.
void AppendEscapedHelp(std::string& out, std::string_view help);
void AppendEscapedLabelValue(std::string& out, std::string_view value);

}  // namespace quorle::metrics
