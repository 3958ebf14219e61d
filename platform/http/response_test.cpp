/*
 * Tests the buffered response through ResponseRecorder, the Error helper, and content sniffing.
 * The response tests write in some order, then compare the recorder's code, body, final headers
 * and warnings; they pin down that the first write or valid WriteHeader decides status and
 * headers, while the body can still grow. The sniffing tests run from a table that pairs input
 * bytes with the expected media type.
 */
#include "platform/http/response.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/http/testing/recorder.h"

namespace quorle::http {
namespace {

using testing::ResponseRecorder;

// The type and length are worked out from the whole body, so the length is 11 (5 + 6) although the
// headers were fixed after "hello". The late 404 must leave its trace as one counted call and one
// warning.
TEST(ResponseWriterTest, FirstWriteFixesStatusAndHeaders) {
  ResponseRecorder w;
  w.Header().Set("X-A", "1");
  w.Write("hello");
  w.Header().Set("X-A", "2");  // too late
  w.Header().Set("X-B", "3");  // too late
  w.WriteHeader(404);          // superfluous
  w.Write(" world");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "hello world");
  HeaderMap h = w.ResultHeader();
  EXPECT_EQ(h.Get("X-A"), "1");
  EXPECT_FALSE(h.Has("X-B"));
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.Get("Content-Length"), "11");
  EXPECT_EQ(w.SuperfluousWriteHeaders(), 1);
  ASSERT_EQ(w.Warnings().size(), 1u);
  EXPECT_NE(w.Warnings()[0].find("superfluous"), std::string::npos);
}

// Two explicit calls conflict here, with no body write involved: the first one wins, even though
// the second is a success status.
TEST(ResponseWriterTest, ExplicitStatusThenSecondStatusIgnored) {
  ResponseRecorder w;
  w.WriteHeader(503);
  w.WriteHeader(200);
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(w.SuperfluousWriteHeaders(), 1);
  EXPECT_EQ(w.Body(), "");
}

// An empty write still fixes the response at 200 with length 0. It must not be given the
// text/plain that the sniffing table expects for empty data, because FinalHeader sniffs only a
// body that has bytes.
TEST(ResponseWriterTest, EmptyBodyGetsNoSniffedType) {
  ResponseRecorder w;
  w.Write("");
  HeaderMap h = w.ResultHeader();
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Length"), "0");
  EXPECT_EQ(w.Code(), 200);
}

// Unlike the empty write above, nothing is fixed here: 200 is just the fallback that Status()
// reports while wroteHeader_ is false.
TEST(ResponseWriterTest, NothingWrittenIs200WithEmptyBody) {
  ResponseRecorder w;
  EXPECT_EQ(w.Code(), 200);
  EXPECT_FALSE(w.HeaderWritten());
  EXPECT_FALSE(w.ResultHeader().Has("Content-Type"));
}

// The body would be sniffed as HTML, so the test fails if sniffing ever overrides the handler's
// choice.
TEST(ResponseWriterTest, ExplicitContentTypeIsKept) {
  ResponseRecorder w;
  w.Header().Set("Content-Type", "application/json");
  w.Write("<html>");
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "application/json");
}

TEST(ResponseWriterTest, HandlerContentLengthIsReplacedByTheBodyLength) {
  ResponseRecorder w;
  w.Header().Set("Content-Length", "999");
  w.Header().Set("Transfer-Encoding", "chunked");
  w.Write("abc");
  HeaderMap h = w.ResultHeader();
  // Comparing all the values, not just the first, shows that 999 was replaced and not joined by a
  // second length.
  EXPECT_EQ(h.Values("Content-Length"), std::vector<std::string>{"3"});
  EXPECT_FALSE(h.Has("Transfer-Encoding"));
}

// WriteHeader accepts 204, so the status is fixed; it is the write that fails, reporting 0 bytes
// taken. The final headers then carry no length at all, not a length of 0.
TEST(ResponseWriterTest, NoBodyForNoContent) {
  ResponseRecorder w;
  w.WriteHeader(204);
  io::WriteResult res = w.Write("x");
  EXPECT_TRUE(res.err);
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(w.Body(), "");
  EXPECT_FALSE(w.ResultHeader().Has("Content-Length"));
}

// A body handed over whole behaves as the same bytes written: it fixes status
// and headers, joins what was written before or after, and is refused when
// the status allows no body.
TEST(ResponseWriterTest, OwnedBodyIsTheSameAsWritten) {
  struct Case {
    std::string name;
    std::function<io::WriteResult(ResponseRecorder&)> write;
    size_t wantN;  // what the hand-over reports taken
    std::string wantBody;
    bool wantErr;
  } cases[] = {
      {"alone", [](ResponseRecorder& w) { return w.WriteOwned("<html>page"); }, 10, "<html>page", false},
      {"after a write",
       [](ResponseRecorder& w) {
         // The hand-over must append here instead of replacing the body, and reports only its own
         // 4 bytes, not the 10 now held.
         w.Write("<html>");
         return w.WriteOwned("page");
       },
       4, "<html>page", false},
      {"before a write",
       [](ResponseRecorder& w) {
         // The first piece is moved in as the body, so this checks that a later plain write still
         // appends to it.
         auto res = w.WriteOwned("<html>");
         w.Write("page");
         return res;
       },
       6, "<html>page", false},
      {"no body allowed",
       [](ResponseRecorder& w) {
         // The status is fixed before the hand-over, so the refusal concerns the body alone:
         // HeaderWritten() is true in this case too.
         w.WriteHeader(304);
         return w.WriteOwned("<html>page");
       },
       0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    w.Header().Set("X-A", "1");
    io::WriteResult res = c.write(w);
    w.Header().Set("X-A", "2");  // too late either way
    EXPECT_EQ(bool(res.err), c.wantErr);
    EXPECT_EQ(res.n, c.wantN);
    EXPECT_EQ(w.Body(), c.wantBody);
    EXPECT_TRUE(w.HeaderWritten());
    HeaderMap h = w.ResultHeader();
    EXPECT_EQ(h.Get("X-A"), "1");
    // The three accepted cases end with the same 10 bytes, so they share one type and length. For
    // a 304 FinalHeader adds neither field.
    if (!c.wantErr) {
      EXPECT_EQ(w.Code(), 200);
      EXPECT_EQ(h.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(h.Get("Content-Length"), "10");
    }
  }
}

// The 42 costs a warning but leaves the response open, so the next call can still set the status.
// 418 has no phrase in StatusText, which shows that WriteHeader checks the range only, not whether
// the status is known.
TEST(ResponseWriterTest, InvalidStatusIsIgnored) {
  ResponseRecorder w;
  w.WriteHeader(42);
  EXPECT_FALSE(w.HeaderWritten());
  EXPECT_EQ(w.Warnings().size(), 1u);
  w.WriteHeader(418);
  EXPECT_EQ(w.Code(), 418);
}

// Error must replace the type the handler had set, since its text is plain and not HTML. Its own
// WriteHeader is the first one, so nothing counts as superfluous.
TEST(ErrorTest, FreshResponse) {
  ResponseRecorder w;
  w.Header().Set("Content-Type", "text/html");
  Error(w, "Forbidden", 403);
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(w.Body(), "Forbidden\n");
  HeaderMap h = w.ResultHeader();
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.SuperfluousWriteHeaders(), 0);
}

// The first write has already fixed 200, so Error's 500 is the one superfluous call, and its plain
// type and nosniff field come too late. The type is still sniffed from the start of the joined
// body, which is HTML.
TEST(ErrorTest, AfterPartialBodyAppendsAndKeepsStatus) {
  ResponseRecorder w;
  w.Write("<html><body>partial");
  Error(w, "Internal Server Error", 500);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "<html><body>partialInternal Server Error\n");
  HeaderMap h = w.ResultHeader();
  EXPECT_EQ(h.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(h.Has("X-Content-Type-Options"));
  EXPECT_EQ(w.SuperfluousWriteHeaders(), 1);
}

// data is a std::string and not a C string, so that a case can hold NUL bytes.
struct SniffCase {
  const char* name;
  std::string data;
  std::string want;
};

// Test names in listings show the case name, not the raw bytes.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }


// Each table row becomes a test of its own, so one wrong type does not hide the results of the
// others.
class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, Detects) { EXPECT_EQ(DetectContentType(GetParam().data), GetParam().want); }

using namespace std::string_literals;

// The s suffix keeps NUL bytes: "abc\0def"s holds 7 bytes, while the bare literal would end after
// "abc". Some literals are split because a hex escape takes in every hex digit that follows: in
// "\x00" "asm" the a would otherwise join the escape. The last row puts its control byte at index
// 512, just past the bytes examined, so the data still counts as text. Row names become test
// names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, SniffTest,
    ::testing::Values(
        SniffCase{"Empty", "", "text/plain; charset=utf-8"},
        SniffCase{"Binary", "\x01\x02\x03"s, "application/octet-stream"},
        SniffCase{"NulByte", "abc\0def"s, "application/octet-stream"},
        SniffCase{"Text", "hello world\n", "text/plain; charset=utf-8"},
        SniffCase{"TextWithEscAndFormFeed", "a\x1b[0m\x0c", "text/plain; charset=utf-8"},
        SniffCase{"Utf8Text", "gr\xc3\xbc\xc3\x9f", "text/plain; charset=utf-8"},
        SniffCase{"HtmlDoctype", "<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
        SniffCase{"HtmlLowerCaseWithSpace", "  \n<html lang=en>", "text/html; charset=utf-8"},
        SniffCase{"HtmlHead", "<HEAD>", "text/html; charset=utf-8"},
        SniffCase{"HtmlParagraph", "<p>hi", "text/html; charset=utf-8"},
        SniffCase{"HtmlComment", "<!-- c -->", "text/html; charset=utf-8"},
        SniffCase{"HtmlNeedsTerminator", "<htmlx>", "text/plain; charset=utf-8"},
        SniffCase{"HtmlTagAtEnd", "<html", "text/plain; charset=utf-8"},
        SniffCase{"BoldIsHtmlButBrNotBase", "<b>x", "text/html; charset=utf-8"},
        SniffCase{"Xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"Pdf", "%PDF-1.4", "application/pdf"},
        SniffCase{"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"Utf16BE", "\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf16LE", "\xff\xfeh\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf8Bom", "\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
        SniffCase{"Ico", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
        SniffCase{"Bmp", "BMxx", "image/bmp"},
        SniffCase{"Gif", "GIF89a...", "image/gif"},
        SniffCase{"Png", "\x89PNG\r\n\x1a\n...."s, "image/png"},
        SniffCase{"Jpeg", "\xff\xd8\xff\xe0", "image/jpeg"},
        SniffCase{"Webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        SniffCase{"Wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        SniffCase{"Avi", "RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
        SniffCase{"Aiff", "FORM\x00\x00\x00\x00" "AIFF"s, "audio/aiff"},
        SniffCase{"Mp3Id3", "ID3\x03", "audio/mpeg"},
        SniffCase{"Ogg", "OggS\x00\x02"s, "application/ogg"},
        SniffCase{"Midi", "MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
        SniffCase{"Mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "mp42isom"s, "video/mp4"},
        SniffCase{"WebM", "\x1a\x45\xdf\xa3\x01"s, "video/webm"},
        SniffCase{"Woff", "wOFFxxxx", "font/woff"},
        SniffCase{"Gzip", "\x1f\x8b\x08\x00"s, "application/x-gzip"},
        SniffCase{"Zip", "PK\x03\x04...."s, "application/zip"},
        SniffCase{"Rar", "Rar!\x1a\x07\x00"s, "application/x-rar-compressed"},
        SniffCase{"Wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
        SniffCase{"BinaryAfter512IsIgnored", std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"}),
    [](const ::testing::TestParamInfo<SniffCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorle::http
