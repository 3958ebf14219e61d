/*
 * Checks the template engine through Parse and Execute, comparing both the output and the exact
 * error texts. Most tests parse a literal, run it against kData into a RecordingWriter, and look
 * at the joined output or at the single writes. Tables hold the rendering, parse error and missing
 * field cases, with a trace that tells which entry failed. The remaining tests cover unescaped
 * values, record order, write boundaries, failing or short writes, and copying.
 */
#include "platform/tmpl/tmpl.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorle::tmpl {
namespace {

// Records every Write call; fails the call numbered `failAt` (from 0).
class RecordingWriter : public io::Writer {
 public:
  io::WriteResult Write(std::string_view p) override {
    // Only successful calls are stored, so the number of pieces is the index of the current call.
    // Once the failing index is reached the count stays there and later calls fail too; -1 matches
    // no count.
    if (static_cast<int>(pieces.size()) == failAt) return {0, errors::Error::New("broken pipe")};
    pieces.emplace_back(p);
    return {p.size(), {}};
  }
  // Joining hides where one write ends and the next begins; tests that care about that compare
  // `pieces` directly.
  std::string Joined() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
  std::vector<std::string> pieces;
  int failAt = -1;
};

// With a single field, "{{.}}" prints "{/metrics}" without a separator.
const std::map<std::string, std::string> kData = {{"MetricsPath", "/metrics"}};

TEST(TmplTest, Renders) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"plain text", "<h1>hi</h1>\n", "<h1>hi</h1>\n"},
      {"field", "<a href=\"{{.MetricsPath}}\">m</a>", "<a href=\"/metrics\">m</a>"},
      {"field with blanks", "[{{ .MetricsPath\t}}]", "[/metrics]"},
      {"field spanning lines", "[{{\n.MetricsPath\n}}]", "[/metrics]"},
      {"field twice", "{{.MetricsPath}}{{.MetricsPath}}", "/metrics/metrics"},
      {"dot prints the record", "{{.}}", "{/metrics}"},
      {"comment", "a{{/* note */}}b", "ab"},
      {"comment over lines holding braces", "a{{/* x\n}} {{.Nope}}\n*/}}b", "ab"},
      {"trim left", "a \n\t{{- .MetricsPath}}", "a/metrics"},
      {"trim right", "{{.MetricsPath -}} \n b", "/metrics" "b"},
      {"trim both", "a\n  {{- .MetricsPath -}}\n  b", "a/metricsb"},
      {"trim around comment", "a  {{- /* c */ -}}  b", "ab"},
      {"trim only white space", "a.{{- .MetricsPath -}}.b", "a./metrics.b"},
      {"dash without blank is no trim marker", "a {{.MetricsPath}}- b", "a /metrics- b"},
      {"lone closing braces are text", "}} {", "}} {"},
      {"single brace is text", "{ {.MetricsPath} }", "{ {.MetricsPath} }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Template::Parse("index.html", c.text);
    // ASSERT leaves the test at once, which keeps a failed result from being dereferenced below;
    // the EXPECT at the end lets the other cases run.
    ASSERT_TRUE(t.ok()) << t.error().message();
    RecordingWriter w;
    ASSERT_TRUE(t->Execute(w, kData).ok());
    EXPECT_EQ(w.Joined(), c.want);
  }
}

TEST(TmplTest, InsertsValuesUnescaped) {
  auto t = Template::Parse("index.html", "{{.MetricsPath}}");
  ASSERT_TRUE(t.ok());
  RecordingWriter w;
  // The value holds the characters HTML would escape, so escaping any of them would change the
  // output.
  ASSERT_TRUE(t->Execute(w, {{"MetricsPath", "/m<script>&\"'"}}).ok());
  EXPECT_EQ(w.Joined(), "/m<script>&\"'");
}

TEST(TmplTest, DotPrintsValuesInFieldOrder) {
  auto t = Template::Parse("t", "{{.}}");
  ASSERT_TRUE(t.ok());
  RecordingWriter w;
  // The fields are given out of order and A is empty. The map sorts them to A, B, C, so the record
  // is "{", nothing, " 2", " 3" and "}".
  ASSERT_TRUE(t->Execute(w, {{"B", "2"}, {"A", ""}, {"C", "3"}}).ok());
  EXPECT_EQ(w.Joined(), "{ 2 3}");
}

TEST(TmplTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a\nb\n{{.MetricsPath", "template: index.html:3: unclosed action"},
      {"{{.MetricsPath}", "template: index.html:1: unclosed action"},
      {"{{", "template: index.html:1: unclosed action"},
      {"{{-", "template: index.html:1: unclosed action"},
      {"x\n{{/* note", "template: index.html:2: unclosed comment"},
      {"{{/* note */", "template: index.html:1: comment ends before closing delimiter"},
      {"{{/* note */ }}", "template: index.html:1: comment ends before closing delimiter"},
      {"{{}}", "template: index.html:1: missing value for command"},
      {"{{ \n }}", "template: index.html:1: missing value for command"},
      {"{{ -}}", "template: index.html:1: missing value for command"},
      {"{{- }}", "template: index.html:1: missing value for command"},
      {"{{-}}", "template: index.html:1: unexpected \"-\" in action"},
      {"{{- -}}", "template: index.html:1: unexpected \"-\" in action"},
      {"\n\n{{if .X}}x{{end}}", "template: index.html:3: unexpected \"if .X\" in action"},
      {"{{\n\n.A.B}}", "template: index.html:3: unexpected \".A.B\" in action"},
      {"{{.1a}}", "template: index.html:1: unexpected \".1a\" in action"},
      {"{{..}}", "template: index.html:1: unexpected \"..\" in action"},
      {"{{ /* c */ }}", "template: index.html:1: unexpected \"/* c */\" in action"},
      {"{{\"a\\\"\t\x01\"}}", "template: index.html:1: unexpected \"\\\"a\\\\\\\"\\t\\x01\\\"\" in action"},
      {"{{" + std::string(50, 'x') + "}}",
       "template: index.html:1: unexpected \"" + std::string(40, 'x') + "...\" in action"},
      // An error after good actions still names its own line.
      {"{{.MetricsPath}}\n{{/* ok */}}\n{{.MetricsPath}} {{ nope }}", "template: index.html:3: unexpected \"nope\" in action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Template::Parse("index.html", c.text);
    ASSERT_FALSE(t.ok());
    // Compares the full message, so a change to the wording, the line number or the quoting breaks
    // these cases.
    EXPECT_EQ(t.error().message(), c.want);
  }
}

TEST(TmplTest, MissingFieldFailsWhenReached) {
  struct Case {
    std::string text;
    std::string wantOutput;  // written before the failure
    std::string wantError;
  };
  // Columns point at the dot, not the braces. In the second case "hello " takes 6 bytes, the first
  // action 16 and the blank 1, so the next "{{" is at 23 and its dot at 25. The third case also
  // shows that field names are case-sensitive.
  const std::vector<Case> cases = {
      {"{{.Foo}}", "",
       "template: index.html:1:2: executing \"index.html\" at <.Foo>: can't evaluate field Foo"},
      {"hello {{.MetricsPath}} {{.Foo}} never", "hello /metrics ",
       "template: index.html:1:25: executing \"index.html\" at <.Foo>: can't evaluate field Foo"},
      {"a\n  {{  .metricsPath }}", "a\n  ",
       "template: index.html:2:6: executing \"index.html\" at <.metricsPath>: can't evaluate field metricsPath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Template::Parse("index.html", c.text);
    ASSERT_TRUE(t.ok()) << t.error().message();
    RecordingWriter w;
    errors::Error err = t->Execute(w, kData);
    // Stops here if execution succeeded, since there would be no message to compare.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.wantError);
    EXPECT_EQ(w.Joined(), c.wantOutput);
  }
}

TEST(TmplTest, WritesPiecesAsItGoes) {
  auto t = Template::Parse("t", "a{{.MetricsPath}}b{{/* c */}}c{{.}}");
  ASSERT_TRUE(t.ok());
  RecordingWriter w;
  ASSERT_TRUE(t->Execute(w, kData).ok());
  // Each node gives one write. The comment leaves no node behind, so "b" and "c" around it arrive
  // together as "bc".
  EXPECT_EQ(w.pieces, (std::vector<std::string>{"a", "/metrics", "bc", "{/metrics}"}));
}

TEST(TmplTest, WriteErrorEndsExecution) {
  auto t = Template::Parse("t", "a{{.MetricsPath}}b");
  ASSERT_TRUE(t.ok());
  RecordingWriter w;
  // Write 0 takes "a" and write 1, the field's value, fails. The failed piece is not recorded, and
  // the writer's own message comes back with no template prefix.
  w.failAt = 1;
  errors::Error err = t->Execute(w, kData);
  EXPECT_EQ(err.message(), "broken pipe");
  EXPECT_EQ(w.pieces, (std::vector<std::string>{"a"}));
}

TEST(TmplTest, ShortWriteIsAnError) {
  struct HalfWriter : io::Writer {
    // Takes 2 of the 4 bytes and reports no error, so the failure has to come from comparing the
    // count with the length.
    io::WriteResult Write(std::string_view p) override { return {p.size() / 2, {}}; }
  } w;
  auto t = Template::Parse("t", "abcd");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Execute(w, kData).message(), "short write");
}

TEST(TmplTest, TemplateIsAValue) {
  auto parsed = Template::Parse("page", "[{{.MetricsPath}}]");
  ASSERT_TRUE(parsed.ok());
  Template copy = parsed.value();
  // Replacing the original shows that the copy has its own name and nodes and does not refer back
  // to it.
  parsed = Template::Parse("other", "");
  RecordingWriter w;
  ASSERT_TRUE(copy.Execute(w, kData).ok());
  EXPECT_EQ(w.Joined(), "[/metrics]");
  EXPECT_EQ(copy.Name(), "page");
}

}  // namespace
}  // namespace quorle::tmpl
