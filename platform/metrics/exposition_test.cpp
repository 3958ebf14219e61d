/*
 * Checks the exposition encoders, header negotiation, value formatting and gzip by comparing their
 * output with literal text, with messages parsed back by the protobuf library, or with slower
 * reference encoders kept here. Two sets of families feed the format tests. smallFamilies passes
 * through a Registry and is read back by expectSmallFamilies, whichever protobuf form it was
 * encoded in; encodingCases is built by hand and goes straight to the encoders, whose bytes must
 * equal those of viaMessages and textViaLabels. The random inputs use fixed seeds, so a failure
 * repeats on the next run.
 */
#include "platform/metrics/exposition.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <charconv>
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

// Pins the points where the notation changes: 0.0001 and 999999 stay in plain digits, while
// 0.00001 and 1e6 switch to an exponent of at least two digits. Negative zero loses its sign. The
// integer casts round before formatting: 2^53 + 1 has no double of its own and becomes
// 9007199254740992, and the largest int64_t becomes 2^63.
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

// Random 64-bit patterns taken as doubles spread the samples over all exponents, subnormals
// included, where random numbers from a range would cluster near its top. NaN and the infinities
// are left to the table, since NaN would not compare equal to itself.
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

// The input holds a backslash, a line feed, a double quote and a tab. The line feed must come out
// as two characters, a backslash and an n, or it would end the line early. The quote is escaped
// only in the label value, and the tab passes through both unchanged.
TEST(EscapeTest, HelpAndLabelValues) {
  std::string help, label;
  AppendEscapedHelp(help, "a\\b\nc\"d\te");
  AppendEscapedLabelValue(label, "a\\b\nc\"d\te");
  EXPECT_EQ(help, "a\\\\b\\nc\"d\te");
  EXPECT_EQ(label, "a\\\\b\\nc\\\"d\te");
}

// Format::Text is both a match and the fallback, so a row that wants it may mean either. With q
// values 0.2, 0.3 and 0.3, the two ranges at 0.3 go first and text/plain wins by standing earlier.
// In the row with ",,;;" the protobuf type follows semicolons, so it is a parameter of an entry
// with an empty type and names no format; after a plain comma, in the last row, it does.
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

// The protobuf values carry the same proto and encoding parameters that Negotiate looks for, so a
// change to one side has to be matched on the other.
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

// Matching is by exact, case-sensitive text. White space is trimmed only at the ends of an entry,
// so in "gzip ;q=1" the inner space stays and neither "gzip" nor "gzip;" fits. A q of 0 still
// counts as accepted, and "*" does not stand for gzip.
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
  // Label values are given in the order of the variable names here, VM then DEVICE, but are
  // written sorted by name together with the constant HOST. So {"vm-b", "vnet1"} comes out as
  // DEVICE, HOST, VM.
  auto c = Desc::New("quorle_rx_bytes_total", "Received bytes.\nWith \\ backslash.", {"VM", "DEVICE"},
                     {{"HOST", "h1"}});
  auto g = Desc::New("in_flight", "Current.", {}, {});
  auto u = Desc::New("odd", "", {"x"}, {});
  Registry registry;
  // The metrics go in unsorted, and the tests below rely on the order Gather returns: families by
  // name, and the DEVICE "C:\x" metric ahead of "vnet1" although it is handed over second.
  EXPECT_FALSE(registry.Register(StaticCollector(
      {c, g, u}, {MustMetric(c, ValueType::Counter, 1234567, {"vm-b", "vnet1"}),
                  MustMetric(c, ValueType::Counter, 0, {"vm \"a\"\n", "C:\\x"}),
                  MustMetric(g, ValueType::Gauge, -2.5, {}),
                  MustMetric(u, ValueType::Untyped, std::numeric_limits<double>::infinity(), {"1"})})));
  Gathered gathered = registry.Gather();
  EXPECT_FALSE(gathered.Err) << gathered.Err.message();
  // A member of a local is not moved implicitly on return, so without std::move the whole vector
  // would be copied.
  return std::move(gathered.Families);
}

// Nothing is put between families, so each encoder has to end or delimit its own output for the
// page to be readable.
std::string encodeAll(Format format, const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) AppendFamily(out, format, f);
  return out;
}

// An empty help text still gets its HELP line, with the space after the name kept.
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

// The TYPE and HELP lines must be missing too, not just the samples. The delimited form differs: a
// family without metrics is still written there, as encodingCases checks.
TEST(TextFormatTest, FamilyWithoutMetricsWritesNothing) {
  std::string out;
  AppendText(out, MetricFamily{"empty", "help", ValueType::Counter, {}});
  EXPECT_EQ(out, "");
}

// Expects the families in Gather's order: in_flight, odd, quorle_rx_bytes_total. The ASSERT on the
// size guards the indexing below; it leaves only this helper, which has to return void for it, and
// the calling test carries on.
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
  // Only the value message that belongs to the family's type may be present, and no timestamp is
  // set.
  EXPECT_TRUE(m.has_counter());
  EXPECT_FALSE(m.has_gauge());
  EXPECT_EQ(m.counter().value(), 1234567);
  EXPECT_FALSE(m.has_timestamp_ms());
  // The value must come back raw, with its quotes and line feed, whatever escaping the encoded
  // form used.
  EXPECT_EQ(c.metric(0).label(2).value(), "vm \"a\"\n");
}

TEST(ProtoFormatTest, DelimitedReadsBack) {
  std::string stream = encodeAll(Format::ProtoDelimited, smallFamilies());
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(stream.data()),
                                            static_cast<int>(stream.size()));
  std::vector<dto::MetricFamily> got;
  uint32_t size;
  // The loop ends when no further length can be read, which is the normal end of the page.
  while (in.ReadVarint32(&size)) {
    // Messages do not mark their own end. Without the limit the parser would read on into the next
    // family's length and fields.
    auto limit = in.PushLimit(static_cast<int>(size));
    dto::MetricFamily f;
    ASSERT_TRUE(f.ParseFromCodedStream(&in));
    ASSERT_TRUE(in.ConsumedEntireMessage());
    // The old limit has to be restored before the next length is read, or the stream would look
    // finished after the first family.
    in.PopLimit(limit);
    got.push_back(std::move(f));
  }
  // A failed length read ends the loop as well, so this shows that the whole page was consumed.
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(stream.size()));
  expectSmallFamilies(got);
}

// Families are encoded and parsed one at a time, because the text parser takes its whole input as
// a single message.
TEST(ProtoFormatTest, TextReadsBack) {
  auto families = smallFamilies();
  std::vector<dto::MetricFamily> got;
  for (const auto& f : families) {
    std::string out;
    AppendFamily(out, Format::ProtoText, f);
    ASSERT_TRUE(out.ends_with("\n\n")) << out;  // the text form ends in a line feed, then one more
    dto::MetricFamily parsed;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(out, &parsed)) << out;
    got.push_back(parsed);
  }
  expectSmallFamilies(got);
  EXPECT_EQ(encodeAll(Format::ProtoText, {families[0]}),
            "name: \"in_flight\"\nhelp: \"Current.\"\ntype: GAUGE\nmetric {\n  gauge {\n"
            "    value: -2.5\n  }\n}\n\n");
}

TEST(ProtoFormatTest, CompactTextIsOneLinePerFamily) {
  auto families = smallFamilies();
  std::string all = encodeAll(Format::ProtoCompactText, families);
  std::vector<dto::MetricFamily> got;
  size_t start = 0;
  // Splitting at line feeds works only because the text form escapes those inside strings. The
  // counter family has one in its help and one in a label value, so an unescaped line feed would
  // cut its line and fail the parse.
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    dto::MetricFamily parsed;
    std::string line = all.substr(start, nl - start);
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(line, &parsed)) << line;
    got.push_back(parsed);
  }
  // After the last line feed nothing may be left over, so the page ends with a complete line.
  EXPECT_EQ(start, all.size());
  expectSmallFamilies(got);
  EXPECT_EQ(all.substr(0, all.find('\n') + 1),
            "name: \"in_flight\" help: \"Current.\" type: GAUGE metric { gauge { value: -2.5 } }\n");
}

// The delimited form as the generated messages write it: what the direct
// encoder must match byte for byte.
std::string viaMessages(const MetricFamily& family) {
  std::string body = ToProto(family).SerializeAsString();
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  {
    // The coded stream takes more room in the string than it needs and gives the unused tail back
    // when destroyed. The inner block makes that happen before `out` is read; otherwise stray
    // bytes would follow the length.
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.WriteVarint32(static_cast<uint32_t>(body.size()));
  }
  return out + body;
}

// The name only labels failures. The family reaches the encoders as built, without the sorting of
// Gather.
struct EncodingCase {
  std::string name;
  MetricFamily family;
};

// Families of every shape the encoders meet: escapes, UTF-8, constant labels
// before, between and after the variable ones, no labels, special values,
// lengths past one byte of varint, one family over two descriptors.
std::vector<EncodingCase> encodingCases() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  auto counter = Desc::New("quorle_rx_bytes_total", "Received bytes.\nWith \\ backslash.",
                           {"VM", "DEVICE", "MAC"}, {{"HOST", "compute-7.example.net"}});
  auto gauge = Desc::New("quorle_up", "", {}, {{"HOST", "h"}});
  auto bare = Desc::New("in_flight", "Current.", {}, {});
  // The constant names a and z sort on either side of the variable x, so fixed text surrounds the
  // variable value.
  auto untyped = Desc::New("odd", "A\tb", {"x"}, {{"a", "1"}, {"z", "\"q\"\n\\"}});
  // Two descriptors share a name and help but differ in the constant label. The case alternates A,
  // B, A, so an encoder that reuses pieces of the previous metric's descriptor by mistake gives
  // wrong labels.
  auto siteA = Desc::New("multi", "Two sites.", {"v"}, {{"site", "a"}});
  auto siteB = Desc::New("multi", "Two sites.", {"v"}, {{"site", "b\"\n"}});
  // Long enough for two-byte lengths of a label, a metric and the family.
  const std::string longValue(300, 'v');
  // A varint byte holds 7 bits, so lengths from 128 take two bytes and lengths from 16384 take
  // three. Each metric here exceeds 300 bytes and needs two; the hundred together pass 30000, so
  // the family's length needs three.
  std::vector<Metric> many;
  for (int i = 0; i < 100; i++) {
    many.push_back(MustMetric(counter, ValueType::Counter, 1e3 * i + 0.25,
                              {"vm-" + std::to_string(i), "vnet" + std::to_string(i), longValue}));
  }
  // Comparing encoded bytes also covers values that == cannot judge: NaN is unequal to itself, and
  // -0.0 equals 0 although its sign bit must survive in the wire format. An empty label value must
  // still be written as a field.
  return {
      {"counter with escapes and UTF-8",
       {"quorle_rx_bytes_total", counter->help(), ValueType::Counter,
        {MustMetric(counter, ValueType::Counter, 0, {"vm \"a\"\n", "C:\\x", "\xc3\xa9t\xc3\xa9"}),
         MustMetric(counter, ValueType::Counter, 1234567, {"", "vnet1", "52:54:00:aa:bb:cc"})}}},
      {"gauge with empty help and a constant label only",
       {"quorle_up", "", ValueType::Gauge, {MustMetric(gauge, ValueType::Gauge, 1, {})}}},
      {"no labels, special values",
       {"in_flight", "Current.", ValueType::Gauge,
        {MustMetric(bare, ValueType::Gauge, -0.0, {}), MustMetric(bare, ValueType::Gauge, kInf, {}),
         MustMetric(bare, ValueType::Gauge, -kInf, {}), MustMetric(bare, ValueType::Gauge, std::nan(""), {}),
         MustMetric(bare, ValueType::Gauge, 5e-324, {}),
         MustMetric(bare, ValueType::Gauge, std::numeric_limits<double>::max(), {})}}},
      {"untyped, constant labels on both sides",
       {"odd", "A\tb", ValueType::Untyped, {MustMetric(untyped, ValueType::Untyped, -2.5, {"1"})}}},
      {"one family over two descriptors",
       {"multi", "Two sites.", ValueType::Gauge,
        {MustMetric(siteA, ValueType::Gauge, 1, {"x"}), MustMetric(siteB, ValueType::Gauge, 2, {"x"}),
         MustMetric(siteA, ValueType::Gauge, 3, {"y"})}}},
      {"long values: multi-byte lengths", {"quorle_rx_bytes_total", counter->help(), ValueType::Counter, many}},
      {"family without metrics", {"empty", "help", ValueType::Counter, {}}},
  };
}

TEST(ProtoFormatTest, DirectEncodingMatchesTheMessages) {
  for (const auto& c : encodingCases()) {
    std::string direct;
    AppendProtoDelimited(direct, c.family);
    EXPECT_EQ(direct, viaMessages(c.family)) << c.name;
    // Starting from a filled string shows that the encoder appends, and that the length it writes
    // counts the message alone and not what was already in `out`.
    std::string appended = "prefix";
    AppendFamily(appended, Format::ProtoDelimited, c.family);
    EXPECT_EQ(appended, "prefix" + direct) << c.name;
  }
}

// The text lines as they were written one label at a time: what the
// shared pieces of a descriptor must add up to.
std::string textViaLabels(const MetricFamily& family) {
  if (family.Metrics.empty()) return "";
  std::string out = "# HELP " + family.Name + " ";
  AppendEscapedHelp(out, family.Help);
  out += "\n# TYPE " + family.Name + " " + std::string(TypeName(family.Type)) + "\n";
  for (const Metric& m : family.Metrics) {
    out += family.Name;
    AppendLabels(out, m);
    out += " " + FormatValue(m.value()) + "\n";
  }
  return out;
}

TEST(TextFormatTest, LinesAsLabelByLabel) {
  for (const auto& c : encodingCases()) {
    std::string out = "prefix";
    AppendFamily(out, Format::Text, c.family);
    EXPECT_EQ(out, "prefix" + textViaLabels(c.family)) << c.name;
  }
}

// The shortest-digits formatting AppendValue had before whole numbers got a
// path of their own: the reference the fast path must agree with.
std::string formatViaShortestDigits(double value) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  int exponent = std::atoi(text.c_str() + text.find('e') + 1);
  if (exponent < -4 || exponent >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

TEST(FormatValueTest, WholeNumbersAsTheShortestDigitsWriteThem) {
  std::vector<double> values = {1, 9, 10, 99999, 100000, 999999, 1000000, 1000001, 1200000, 123456789,
                                4503599627370496.0, 9007199254740991.0, 1e15, 1e14 + 1};
  std::mt19937_64 rng(11);
  // The shift runs from 11 to 63, leaving between 53 bits and 1 bit, so each n converts to double
  // exactly. Every third n is cut to a multiple of 1000, as 123456789 to 123456000, which gives
  // digits with zeros to strip; an n below 1000 becomes 0.
  for (int i = 0; i < 20000; i++) {
    // Every magnitude up to 2^53, with and without trailing zeros.
    uint64_t n = rng() >> (11 + rng() % 53);
    if (i % 3 == 0) n -= n % 1000;
    values.push_back(static_cast<double>(n));
  }
  for (double v : values) {
    // Zero is left out because its negation is -0.0, which the reference writes as "-0" and
    // FormatValue as "0".
    if (v == 0) continue;
    EXPECT_EQ(FormatValue(v), formatViaShortestDigits(v)) << formatViaShortestDigits(v);
    EXPECT_EQ(FormatValue(-v), formatViaShortestDigits(-v)) << formatViaShortestDigits(-v);
  }
}

TEST(GzipTest, DecompressesToTheInput) {
  std::mt19937 rng(1);
  std::string page, noise(200000, '\0');
  for (int i = 0; i < 20000; i++) page += "series_" + std::to_string(rng() % 1000) + " " + std::to_string(i) + "\n";
  for (auto& ch : noise) ch = static_cast<char>(rng());  // incompressible: the bound is reached
  // Empty input must also give a complete gzip stream that unpacks to nothing.
  for (const std::string& input : {std::string(), std::string("x"), page, noise}) {
    for (int level : {1, kGzipLevel, 6, 12}) {
      auto gz = Gzip(input, level);
      ASSERT_TRUE(gz.ok()) << gz.error().message();
      EXPECT_EQ(Gunzip(gz.value()), input) << input.size() << " bytes at level " << level;
    }
  }
  // Called without a level, so this covers the default argument. It asks only that the repetitive
  // page shrinks to under half.
  EXPECT_LT(Gzip(page).value().size(), page.size() / 2);
}

// Level 12 works in the test above and 13 is refused here, which fixes the upper bound. The
// failure comes back as an error value whose message names the level.
TEST(GzipTest, LevelOutOfRangeFails) {
  for (int level : {-1, 13}) {
    auto gz = Gzip("page", level);
    ASSERT_FALSE(gz.ok()) << level;
    EXPECT_EQ(gz.error().message(), "gzip: cannot set up the compressor at level " + std::to_string(level));
  }
}

}  // namespace
}  // namespace quorle::metrics
