/*
 * Checks the name and UTF-8 rules, then the descriptors built on them, then the constant metrics
 * built on those. The rules and the failure cases are tables of inputs with the expected verdict
 * or the exact error text, so rewording a message in the code means changing it here too. The
 * other tests build a few descriptors by hand and compare their merged labels, identity keys and
 * printed forms. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include "platform/metrics/metrics.h"

namespace quorle::metrics {
namespace {

// A colon is valid anywhere, even first, and a digit anywhere but first. "é" is refused because
// its bytes lie outside the ASCII ranges.
TEST(NamesTest, MetricNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"quorle_bridge_traffic_receive_bytes_total", true},
      {"a", true},
      {"_x", true},
      {":x:y", true},
      {"X9_:", true},
      {"", false},
      {"9x", false},
      {"a-b", false},
      {"a b", false},
      {"a.b", false},
      {"é", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidMetricName(c.name), c.valid) << c.name;
}

// Differs from metric names in two ways: the colon is refused, and so is a leading double
// underscore, even when nothing follows it.
TEST(NamesTest, LabelNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"VM", true},  {"_a", true},  {"a9", true},   {"", false},   {"__name__", false},
      {"__", false}, {"9a", false}, {"a:b", false}, {"a-b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidLabelName(c.name), c.valid) << c.name;
}

// The invalid texts cover the ways a sequence can break: cut short, overlong, a surrogate, out of
// range, or a continuation byte without a start.
TEST(NamesTest, UTF8) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},          // é
      {"\xe2\x82\xac", true},      // €
      {"\xf0\x9f\x98\x80", true},  // U+1F600
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\x80", false},              // stray continuation
      {"a\xe2\x82", false},
  };
  // PrintToString escapes the bytes, so a failure message stays readable for texts that aren't
  // valid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(IsValidUTF8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(DescTest, InvalidDescriptors) {
  struct Case {
    std::string fqName;
    std::vector<std::string> variable;
    std::map<std::string, std::string> constant;
    // The whole message, quoted names included. A bad byte is expected as the four characters
    // \xff, the way quote() writes it, not as the byte itself.
    std::string want;
  } cases[] = {
      {"bad name", {}, {}, "\"bad name\" is not a valid metric name"},
      {"", {}, {}, "\"\" is not a valid metric name"},
      {"m", {"ok", "a-b"}, {}, "\"a-b\" is not a valid label name for metric \"m\""},
      {"m", {"__x"}, {}, "\"__x\" is not a valid label name for metric \"m\""},
      {"m", {}, {{"9", "v"}}, "\"9\" is not a valid label name for metric \"m\""},
      {"m", {}, {{"HOST", "bad\xff"}}, "label value \"bad\\xff\" is not valid UTF-8"},
      {"m", {"A", "A"}, {}, "duplicate label names in constant and variable labels for metric \"m\""},
      {"m", {"HOST"}, {{"HOST", "h"}},
       "duplicate label names in constant and variable labels for metric \"m\""},
  };
  for (const auto& c : cases) {
    auto desc = Desc::New(c.fqName, "help", c.variable, c.constant);
    // The pointer itself is valid even for a bad descriptor; the problem sits in err(). ASSERT
    // ends the whole test, so later cases don't run after a descriptor that wrongly passes.
    ASSERT_TRUE(desc->err()) << c.want;
    EXPECT_EQ(desc->err().message(), c.want);
  }
}

TEST(DescTest, ValidDescriptorMergesLabelsByName) {
  auto desc = Desc::New("quorle_x_total", "help", {"VM", "DEVICE", "MAC"}, {{"HOST", "h1"}});
  EXPECT_FALSE(desc->err());
  // The constant HOST is sorted in among the variable labels, while String() below keeps the two
  // kinds apart and the variable ones in the order given.
  EXPECT_EQ(desc->sortedLabelNames(), (std::vector<std::string>{"DEVICE", "HOST", "MAC", "VM"}));
  EXPECT_EQ(desc->String(),
            "Desc{fqName: \"quorle_x_total\", help: \"help\", constLabels: {HOST=\"h1\"}, "
            "variableLabels: [VM DEVICE MAC]}");
}

// The id depends on the metric name and constant values, the dimensions on the help and the label
// names. Each descriptor after the first changes some of these inputs, to show which key reacts.
TEST(DescTest, IdentityAndDimensions) {
  auto a = Desc::New("m", "help", {"x"}, {{"c", "1"}});
  // Help and variable label both differ, yet the id stays the same; only the dimensions change.
  auto sameID = Desc::New("m", "other help", {"y"}, {{"c", "1"}});
  // Only the constant's value differs, which changes the id and leaves the dimensions alone.
  auto otherConst = Desc::New("m", "help", {"x"}, {{"c", "2"}});
  auto otherHelp = Desc::New("m", "help2", {"x"}, {{"c", "1"}});
  EXPECT_EQ(a->id(), sameID->id());
  EXPECT_NE(a->id(), otherConst->id());
  EXPECT_EQ(a->dimensions(), otherConst->dimensions());
  EXPECT_NE(a->dimensions(), otherHelp->dimensions());
  EXPECT_NE(a->dimensions(), sameID->dimensions());
}

TEST(ConstMetricTest, LabelsInNameOrder) {
  auto desc = Desc::New("quorle_x_total", "help", {"VM", "DEVICE", "MAC"}, {{"HOST", "h1"}});
  // The values follow the order of the variable labels, VM, DEVICE, MAC, not the sorted order in
  // which they are read back below.
  auto m = NewConstMetric(desc, ValueType::Counter, 42, {"vm1", "vnet0", "52:54:00:00:00:01"});
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->type(), ValueType::Counter);
  EXPECT_EQ(m->value(), 42);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : m->labels()) got.emplace_back(p.name, p.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"DEVICE", "vnet0"}, {"HOST", "h1"}, {"MAC", "52:54:00:00:00:01"}, {"VM", "vm1"}}));
  EXPECT_EQ(m->String(),
            "quorle_x_total{DEVICE=\"vnet0\",HOST=\"h1\",MAC=\"52:54:00:00:00:01\",VM=\"vm1\"}");
}

// Runs each case through both constructors, which must report the same error. In the UTF-8 case,
// 0xc3 needs a continuation byte but 0x28 follows; that byte is printable, so the message shows it
// as "(".
TEST(ConstMetricTest, Failures) {
  auto desc = Desc::New("m", "help", {"a", "b"}, {});
  struct Case {
    DescPtr desc;
    std::vector<std::string> values;
    std::string want;
  } cases[] = {
      {desc, {"1"}, "inconsistent label cardinality: \"m\" has 2 variable labels but 1 values were given"},
      {desc, {"1", "2", "3"},
       "inconsistent label cardinality: \"m\" has 2 variable labels but 3 values were given"},
      {desc, {"ok", "\xc3\x28"}, "label value \"\\xc3(\" is not valid UTF-8"},
      {Desc::New("bad-name", "", {}, {}), {}, "\"bad-name\" is not a valid metric name"},
      {nullptr, {}, "constant metric without a descriptor"},
  };
  for (const auto& c : cases) {
    // Each case breaks one rule. The bad descriptor has no labels and gets no values, so the count
    // can't be what fails.
    auto m = NewConstMetric(c.desc, ValueType::Counter, 1, c.values);
    ASSERT_FALSE(m.ok()) << c.want;
    EXPECT_EQ(m.error().message(), c.want);
    auto shared = NewConstMetricSharing(c.desc, ValueType::Counter, 1,
                                        std::make_shared<const std::vector<std::string>>(c.values));
    ASSERT_FALSE(shared.ok()) << c.want;
    EXPECT_EQ(shared.error().message(), c.want);
  }
}

TEST(ConstMetricTest, SharedLabelValues) {
  auto rx = Desc::New("rx_total", "help", {"VM", "DEVICE"}, {{"HOST", "h1"}});
  auto tx = Desc::New("tx_total", "help", {"VM", "DEVICE"}, {{"HOST", "h1"}});
  // One list serves both metrics, which works because rx and tx declare the same variable labels
  // in the same order.
  LabelValues labels = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"a-rather-long-vm-name", "vnet0"});
  auto a = NewConstMetricSharing(rx, ValueType::Counter, 1, labels);
  auto b = NewConstMetricSharing(tx, ValueType::Counter, 2, labels);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->String(), "rx_total{DEVICE=\"vnet0\",HOST=\"h1\",VM=\"a-rather-long-vm-name\"}");
  EXPECT_EQ(b->String(), "tx_total{DEVICE=\"vnet0\",HOST=\"h1\",VM=\"a-rather-long-vm-name\"}");
  // One copy between them, outliving the caller's handle.
  EXPECT_EQ(&a->labelValue(2), &b->labelValue(2));
  // Drops the test's own handle; the metrics must keep the values alive. Index 2 is VM in the
  // sorted order DEVICE, HOST, VM, and it maps to the first value in the list.
  labels.reset();
  EXPECT_EQ(a->labelValue(2), "a-rather-long-vm-name");

  // No values at all: right for a descriptor without variable labels only.
  auto plain = NewConstMetricSharing(Desc::New("up", "help", {}, {}), ValueType::Gauge, 1, nullptr);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // Without labels there are no braces either, just the name.
  EXPECT_EQ(plain->String(), "up");
  // The same null handle fails here, because rx expects two values and null counts as none.
  auto missing = NewConstMetricSharing(rx, ValueType::Counter, 1, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "inconsistent label cardinality: \"rx_total\" has 2 variable labels but 0 values were given");
}

}  // namespace
}  // namespace quorle::metrics
