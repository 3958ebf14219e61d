#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/http/target.h"
#include "platform/http/testing/recorder.h"

namespace quorle::http {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

Handler Named(std::string name) {
  return [name](ResponseWriter& w, const Request&) { w.Write(name); };
}

ServeMux RouterUnderTest() {
  ServeMux mux;
  for (const char* p : {"/metrics", "/", "/m/", "/a/b/", "example.com/host", "other.org/"}) {
    EXPECT_FALSE(mux.Handle(p, Named(p)));
  }
  return mux;
}

struct RouteCase {
  const char* name;
  std::string method;
  std::string target;
  std::string host;  // "" keeps NewRequest's "example.com"
  int minor;         // HTTP/1.minor
  int wantCode;
  std::string wantBody;
  std::string wantLocation;
  std::string wantConnection;
};

// Test names in listings show the case name, not the raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }


class RouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, Routes) {
  const RouteCase& c = GetParam();
  ServeMux mux = RouterUnderTest();
  Request r = NewRequest(c.method, c.target);
  if (!c.host.empty()) r.Host = c.host;
  r.ProtoMinor = c.minor;
  ResponseRecorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), c.wantCode);
  EXPECT_EQ(w.Body(), c.wantBody);
  HeaderMap h = w.ResultHeader();
  EXPECT_EQ(h.Get("Location"), c.wantLocation);
  EXPECT_EQ(h.Get("Connection"), c.wantConnection);
  // Pattern names the route that served it (each handler writes its
  // pattern); the router's own answers have none.
  EXPECT_EQ(mux.Pattern(r), c.wantCode == 200 ? c.wantBody : "");
}

std::string Moved(std::string loc) { return "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n"; }

INSTANTIATE_TEST_SUITE_P(
    Table, RouteTest,
    ::testing::Values(
        RouteCase{"Exact", "GET", "/metrics", "", 1, 200, "/metrics", "", ""},
        RouteCase{"ExactWithQuery", "GET", "/metrics?a=1", "", 1, 200, "/metrics", "", ""},
        RouteCase{"TrailingSlashGoesToRoot", "GET", "/metrics/", "", 1, 200, "/", "", ""},
        RouteCase{"OtherPathGoesToRoot", "GET", "/favicon.ico", "", 1, 200, "/", "", ""},
        RouteCase{"AnyMethod", "DELETE", "/", "", 1, 200, "/", "", ""},
        RouteCase{"DoubleSlash", "GET", "//metrics", "", 1, 301, Moved("/metrics"), "/metrics", ""},
        RouteCase{"DoubleSlashKeepsQuery", "GET", "//metrics?x=1&y", "", 1, 301, Moved("/metrics?x=1&amp;y"),
                  "/metrics?x=1&y", ""},
        RouteCase{"DotSegments", "GET", "/a/./b/../metrics", "", 1, 301, Moved("/a/metrics"), "/a/metrics", ""},
        RouteCase{"DotDotAboveRoot", "GET", "/..", "", 1, 301, Moved("/"), "/", ""},
        RouteCase{"CleanKeepsTrailingSlash", "GET", "/x//", "", 1, 301, Moved("/x/"), "/x/", ""},
        RouteCase{"CleanEscapesLocation", "GET", "/a%20b//c", "", 1, 301, Moved("/a%20b/c"), "/a%20b/c", ""},
        RouteCase{"RedirectHeadHasNoBody", "HEAD", "//metrics", "", 1, 301, "", "/metrics", ""},
        RouteCase{"RedirectPostHasNoBody", "POST", "//metrics", "", 1, 301, "", "/metrics", ""},
        RouteCase{"SubtreeRedirect", "GET", "/m", "", 1, 301, Moved("/m/"), "/m/", ""},
        RouteCase{"SubtreeRedirectKeepsQuery", "GET", "/m?q=1", "", 1, 301, Moved("/m/?q=1"), "/m/?q=1", ""},
        RouteCase{"SubtreeRedirectOfUncleanPath", "GET", "//m", "", 1, 301, Moved("/m/"), "/m/", ""},
        RouteCase{"Subtree", "GET", "/m/x/y", "", 1, 200, "/m/", "", ""},
        RouteCase{"LongestPrefixWins", "GET", "/a/b/c", "", 1, 200, "/a/b/", "", ""},
        RouteCase{"PrefixIsPerSegment", "GET", "/a/bc", "", 1, 200, "/", "", ""},
        RouteCase{"HostPattern", "GET", "/host", "example.com:8080", 1, 200, "example.com/host", "", ""},
        RouteCase{"HostPatternOtherHost", "GET", "/host", "localhost", 1, 200, "/", "", ""},
        RouteCase{"HostSubtree", "GET", "/metrics", "other.org", 1, 200, "other.org/", "", ""},
        RouteCase{"OptionsStar", "OPTIONS", "*", "", 1, 200, "", "", ""},
        RouteCase{"StarOtherMethod11", "GET", "*", "", 1, 400, "", "", "close"},
        RouteCase{"StarOtherMethod10", "GET", "*", "", 0, 400, "", "", ""},
        RouteCase{"ConnectIsNotCleaned", "CONNECT", "//metrics", "", 1, 200, "/", "", ""}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

TEST(ServeMuxTest, NotFound) {
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("/metrics", Named("m")));
  ResponseRecorder w;
  mux.ServeHTTP(w, NewRequest("GET", "/other"));
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(mux.Pattern(NewRequest("GET", "/other")), "");
}

TEST(ServeMuxTest, BareWordPatternNeverMatchesAPath) {
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("metrics", Named("metrics")));
  ASSERT_FALSE(mux.Handle("/", Named("/")));
  for (const char* host : {"localhost:9100", "metrics", ""}) {
    ResponseRecorder w;
    Request r = NewRequest("GET", "/metrics");
    r.Host = host;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.Body(), "/") << host;
  }
}

TEST(ServeMuxTest, RegistrationErrors) {
  ServeMux mux;
  EXPECT_EQ(mux.Handle("", Named("x")).message(), "http: invalid pattern");
  EXPECT_EQ(mux.Handle("/x", nullptr).message(), "http: nil handler");
  EXPECT_FALSE(mux.Handle("/", Named("a")));
  EXPECT_EQ(mux.Handle("/", Named("b")).message(), "http: multiple registrations for /");
  EXPECT_FALSE(mux.Handle("/metrics", Named("c")));
  EXPECT_EQ(mux.Handle("/metrics", Named("d")).message(), "http: multiple registrations for /metrics");
}

TEST(CleanPathTest, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "/"},          {"/", "/"},         {"a", "/a"},       {"//", "/"},
      {"/a//b", "/a/b"},  {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../../a", "/a"},
      {"/a/b/", "/a/b/"}, {"/a/b//", "/a/b/"}, {"/a/.", "/a"},   {"/a/./", "/a/"},
      {"/a/..", "/"},     {"/.../", "/.../"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorle::http
