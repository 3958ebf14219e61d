#include "platform/metrics/exposition.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "platform/metrics/gzip.h"
#include "platform/metrics/proto.h"
#include "platform/metrics/testutil.h"

namespace quorle::metrics {
namespace {

using testing::MustMetric;
using testing::Gunzip;
using testing::StaticCollector;

TEST(FormatValueTest, Table) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {42, "42"},
      {-42, "-42"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1.5e-7, "1.5e-07"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {static_cast<double>((int64_t{1} << 53) + 1), "9.007199254740992e+15"},
      {static_cast<double>(std::numeric_limits<int64_t>::max()), "9.223372036854776e+18"},
      {static_cast<double>(std::numeric_limits<int64_t>::min()), "-9.223372036854776e+18"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.want) << c.want;
}

TEST(FormatValueTest, ReadsBackAsTheSameDouble) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; i++) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string text = FormatValue(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v == 0 ? 0 : v) << text;
  }
}

TEST(EscapeTest, HelpAndLabelValues) {
  std::string help, label;
  AppendEscapedHelp(help, "a\\b\nc\"d\te");
  AppendEscapedLabelValue(label, "a\\b\nc\"d\te");
  EXPECT_EQ(help, "a\\\\b\\nc\"d\te");
  EXPECT_EQ(label, "a\\\\b\\nc\\\"d\te");
}

TEST(NegotiateTest, Table) {
  const std::string proto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  struct Case {
    std::string accept;
    Format want;
  } cases[] = {
      {"", Format::Text},
      {proto + ";encoding=delimited", Format::ProtoDelimited},
      {proto + ";encoding=text", Format::ProtoText},
      {proto + ";encoding=compact-text", Format::ProtoCompactText},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited",
       Format::ProtoDelimited},
      {"application/vnd.google.protobuf;proto=\"io.prometheus.client.MetricFamily\";encoding=\"delimited\"",
       Format::ProtoDelimited},
      {proto + ";encoding=json", Format::Text},
      {"application/vnd.google.protobuf;encoding=delimited", Format::Text},
      {"application/openmetrics-text", Format::Text},
      {"application/openmetrics-text;version=1.0.0," + proto + ";encoding=delimited;q=0.5",
       Format::ProtoDelimited},
      {"text/plain", Format::Text},
      {"text/plain;version=0.0.4", Format::Text},
      // An unknown text version does not match; the next range does.
      {"text/plain;version=1.0.0," + proto + ";encoding=delimited", Format::ProtoDelimited},
      // Higher q first.
      {"text/plain;q=0.3," + proto + ";encoding=delimited;q=0.7", Format::ProtoDelimited},
      {proto + ";encoding=delimited;q=0.2,text/plain;q=0.3", Format::Text},
      {proto + ";encoding=delimited;q=0.2,text/plain;q=0.3," + proto + ";encoding=text;q=0.3",
       Format::Text},
      // Same q: header order.
      {proto + ";encoding=text," + proto + ";encoding=delimited", Format::ProtoText},
      // Same q: a specific type before a wildcard.
      {"*/*," + proto + ";encoding=delimited", Format::ProtoDelimited},
      {"application/*;q=0.9," + proto + ";encoding=compact-text;q=0.9", Format::ProtoCompactText},
      {"*/*", Format::Text},
      // An unreadable q counts as 0.
      {proto + ";encoding=delimited;q=x,text/plain;q=0.1", Format::Text},
      {"garbage,,;;" + proto + ";encoding=delimited", Format::Text},
      {"garbage," + proto + ";encoding=delimited", Format::ProtoDelimited},
  };
  for (const auto& c : cases) EXPECT_EQ(Negotiate(c.accept), c.want) << c.accept;
}

TEST(NegotiateTest, ContentTypes) {
  EXPECT_EQ(ContentType(Format::Text), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(Format::ProtoDelimited),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");
  EXPECT_EQ(ContentType(Format::ProtoText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text");
  EXPECT_EQ(ContentType(Format::ProtoCompactText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=compact-text");
}

TEST(GzipAcceptedTest, Table) {
  struct Case {
    std::string header;
    bool want;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate", true},
      {"deflate,gzip", true},
      {"deflate, \tgzip ", true},
      {"gzip;q=0", true},
      {"gzip;q=1.0, identity", true},
      {"GZIP", false},
      {"x-gzip", false},
      {"gzip ;q=1", false},
      {"gzipx", false},
      {"deflate, br", false},
      {"*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GzipAccepted(c.header), c.want) << c.header;
}

// A small registry: a counter family with labels needing escapes, a gauge
// without labels, and an untyped family.
std::vector<MetricFamily> smallFamilies() {
  auto c = Desc::New("quorle_rx_bytes_total", "Received bytes.\nWith \\ backslash.", {"VM", "DEVICE"},
                     {{"HOST", "h1"}});
  auto g = Desc::New("in_flight", "Current.", {}, {});
  auto u = Desc::New("odd", "", {"x"}, {});
  Registry registry;
  EXPECT_FALSE(registry.Register(StaticCollector(
      {c, g, u}, {MustMetric(c, ValueType::Counter, 1234567, {"vm-b", "vnet1"}),
                  MustMetric(c, ValueType::Counter, 0, {"vm \"a\"\n", "C:\\x"}),
                  MustMetric(g, ValueType::Gauge, -2.5, {}),
                  MustMetric(u, ValueType::Untyped, std::numeric_limits<double>::infinity(), {"1"})})));
  Gathered gathered = registry.Gather();
  EXPECT_FALSE(gathered.Err) << gathered.Err.message();
  return std::move(gathered.Families);
}

class StringWriter : public io::Writer {
 public:
  io::WriteResult Write(std::string_view p) override {
    out.append(p);
    return {p.size(), {}};
  }
  std::string out;
};

std::string encodeAll(Format format, const std::vector<MetricFamily>& families) {
  StringWriter w;
  std::string buffer;
  for (const auto& f : families) {
    errors::Error err = EncodeFamily(w, format, f, buffer);
    EXPECT_FALSE(err) << err.message();
  }
  return w.out;
}

TEST(TextFormatTest, SmallRegistry) {
  EXPECT_EQ(encodeAll(Format::Text, smallFamilies()),
            "# HELP in_flight Current.\n"
            "# TYPE in_flight gauge\n"
            "in_flight -2.5\n"
            "# HELP odd \n"
            "# TYPE odd untyped\n"
            "odd{x=\"1\"} +Inf\n"
            "# HELP quorle_rx_bytes_total Received bytes.\\nWith \\\\ backslash.\n"
            "# TYPE quorle_rx_bytes_total counter\n"
            "quorle_rx_bytes_total{DEVICE=\"C:\\\\x\",HOST=\"h1\",VM=\"vm \\\"a\\\"\\n\"} 0\n"
            "quorle_rx_bytes_total{DEVICE=\"vnet1\",HOST=\"h1\",VM=\"vm-b\"} 1.234567e+06\n");
}

TEST(TextFormatTest, FamilyWithoutMetricsWritesNothing) {
  std::string out;
  AppendText(out, MetricFamily{"empty", "help", ValueType::Counter, {}});
  EXPECT_EQ(out, "");
}

void expectSmallFamilies(const std::vector<dto::MetricFamily>& got) {
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name(), "in_flight");
  EXPECT_EQ(got[0].help(), "Current.");
  EXPECT_EQ(got[0].type(), dto::GAUGE);
  ASSERT_EQ(got[0].metric_size(), 1);
  EXPECT_EQ(got[0].metric(0).label_size(), 0);
  EXPECT_EQ(got[0].metric(0).gauge().value(), -2.5);

  EXPECT_EQ(got[1].type(), dto::UNTYPED);
  EXPECT_TRUE(std::isinf(got[1].metric(0).untyped().value()));

  const dto::MetricFamily& c = got[2];
  EXPECT_EQ(c.name(), "quorle_rx_bytes_total");
  EXPECT_EQ(c.help(), "Received bytes.\nWith \\ backslash.");
  EXPECT_EQ(c.type(), dto::COUNTER);
  ASSERT_EQ(c.metric_size(), 2);
  const dto::Metric& m = c.metric(1);
  ASSERT_EQ(m.label_size(), 3);
  EXPECT_EQ(m.label(0).name(), "DEVICE");
  EXPECT_EQ(m.label(0).value(), "vnet1");
  EXPECT_EQ(m.label(1).name(), "HOST");
  EXPECT_EQ(m.label(1).value(), "h1");
  EXPECT_EQ(m.label(2).name(), "VM");
  EXPECT_EQ(m.label(2).value(), "vm-b");
  EXPECT_TRUE(m.has_counter());
  EXPECT_FALSE(m.has_gauge());
  EXPECT_EQ(m.counter().value(), 1234567);
  EXPECT_FALSE(m.has_timestamp_ms());
  EXPECT_EQ(c.metric(0).label(2).value(), "vm \"a\"\n");
}

TEST(ProtoFormatTest, DelimitedReadsBack) {
  std::string stream = encodeAll(Format::ProtoDelimited, smallFamilies());
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(stream.data()),
                                            static_cast<int>(stream.size()));
  std::vector<dto::MetricFamily> got;
  uint32_t size;
  while (in.ReadVarint32(&size)) {
    auto limit = in.PushLimit(static_cast<int>(size));
    dto::MetricFamily f;
    ASSERT_TRUE(f.ParseFromCodedStream(&in));
    ASSERT_TRUE(in.ConsumedEntireMessage());
    in.PopLimit(limit);
    got.push_back(std::move(f));
  }
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(stream.size()));
  expectSmallFamilies(got);
}

TEST(ProtoFormatTest, TextReadsBack) {
  auto families = smallFamilies();
  StringWriter w;
  std::string buffer;
  std::vector<dto::MetricFamily> got;
  for (const auto& f : families) {
    w.out.clear();
    ASSERT_FALSE(EncodeFamily(w, Format::ProtoText, f, buffer));
    ASSERT_TRUE(w.out.ends_with("\n\n")) << w.out;  // the text form ends in a line feed, then one more
    dto::MetricFamily parsed;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(w.out, &parsed)) << w.out;
    got.push_back(parsed);
  }
  expectSmallFamilies(got);
  w.out.clear();
  ASSERT_FALSE(EncodeFamily(w, Format::ProtoText, families[0], buffer));
  EXPECT_EQ(w.out,
            "name: \"in_flight\"\nhelp: \"Current.\"\ntype: GAUGE\nmetric {\n  gauge {\n"
            "    value: -2.5\n  }\n}\n\n");
}

TEST(ProtoFormatTest, CompactTextIsOneLinePerFamily) {
  auto families = smallFamilies();
  std::string all = encodeAll(Format::ProtoCompactText, families);
  std::vector<dto::MetricFamily> got;
  size_t start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    dto::MetricFamily parsed;
    std::string line = all.substr(start, nl - start);
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(line, &parsed)) << line;
    got.push_back(parsed);
  }
  EXPECT_EQ(start, all.size());
  expectSmallFamilies(got);
  EXPECT_EQ(all.substr(0, all.find('\n') + 1),
            "name: \"in_flight\" help: \"Current.\" type: GAUGE metric { gauge { value: -2.5 } }\n");
}

class FailingWriter : public io::Writer {
 public:
  explicit FailingWriter(size_t take) : take_(take) {}
  io::WriteResult Write(std::string_view p) override {
    if (p.size() <= take_) {
      take_ -= p.size();
      return {p.size(), {}};
    }
    size_t n = take_;
    take_ = 0;
    return {n, errors::Error::New("broken pipe")};
  }

 private:
  size_t take_;
};

class ShortWriter : public io::Writer {
 public:
  io::WriteResult Write(std::string_view p) override { return {p.size() / 2, {}}; }
};

TEST(EncodeFamilyTest, WriterFailures) {
  auto families = smallFamilies();
  std::string buffer;
  FailingWriter failing(3);
  EXPECT_EQ(EncodeFamily(failing, Format::Text, families[0], buffer).message(), "broken pipe");
  ShortWriter shortWriter;
  EXPECT_EQ(EncodeFamily(shortWriter, Format::ProtoDelimited, families[0], buffer).message(),
            "short write");
}


TEST(GzipWriterTest, RoundTripOfManyWrites) {
  StringWriter sink;
  std::string plain;
  {
    GzipWriter gz(sink);
    std::mt19937 rng(1);
    for (int i = 0; i < 2000; i++) {
      std::string piece = "series_" + std::to_string(rng()) + " " + std::to_string(i) + "\n";
      plain += piece;
      auto r = gz.Write(piece);
      ASSERT_FALSE(r.err);
      ASSERT_EQ(r.n, piece.size());
    }
    ASSERT_FALSE(gz.Close());
    EXPECT_FALSE(gz.Close());  // a second close does nothing
    EXPECT_TRUE(gz.Write("x").err);
  }
  EXPECT_EQ(Gunzip(sink.out), plain);
}

TEST(GzipWriterTest, SinkFailureSticks) {
  FailingWriter failing(10);
  GzipWriter gz(failing);
  std::mt19937 rng(2);
  std::string noise(200000, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());  // incompressible: forces output
  auto r = gz.Write(noise);
  EXPECT_EQ(r.err.message(), "broken pipe");
  EXPECT_EQ(gz.Write("more").err.message(), "broken pipe");
  EXPECT_EQ(gz.Close().message(), "broken pipe");
}

}  // namespace
}  // namespace quorle::metrics
