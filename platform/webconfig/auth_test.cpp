/*
 * Drives the handlers of auth.h with recorded requests and responses, and counts bcrypt checks to
 * tell whether a password was really computed or just remembered. The fixture holds the
 * configuration, the options and the refusal reasons; its mutex guards the configuration and the
 * reasons, because one test sends requests from several threads. Each test adjusts the options
 * before it builds its BasicAuth, which takes its own copy. The last tests try bcrypt against a
 * hash made by an outside tool, and the merging of configured headers with those of a page.
 */
#include "platform/webconfig/auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "platform/http/testing/recorder.h"
#include "platform/webconfig/testing/certs.h"

namespace quorle::webconfig {
namespace {

// A bcrypt hash of `password` with prefix ("$2b$", "$2y$", "$2a$") at the
// cheapest cost, made with the library under test.
std::string hashOf(const std::string& password, const std::string& prefix = "$2b$") {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws its own, so two hashes of one password
  // differ. Cost 4 is the lowest bcrypt takes and keeps the tests quick.
  const char* s = crypt_gensalt_rn(prefix.c_str(), 4, nullptr, 0, salt, sizeof salt);
  EXPECT_NE(s, nullptr) << prefix;
  crypt_data data{};
  const char* h = crypt_r(password.c_str(), s ? s : "", &data);
  return h ? h : "";
}

std::shared_ptr<const Config> usersConfig(std::map<std::string, std::string> users) {
  auto c = std::make_shared<Config>();
  c->users = std::move(users);
  return c;
}

struct Served {
  int status = 0;
  http::HeaderMap header;
  std::string body;
  bool reached = false;  // the wrapped handler ran
};

// Runs the handler on the calling thread and returns when it is done, so a test may read reasons_
// without the lock afterwards. An empty authorization sends no header at all, which is a different
// case from a malformed one.
Served serve(const http::Handler& h, const std::string& authorization, const std::string& remote = "192.0.2.1:1") {
  auto r = http::testing::NewRequest("GET", "/metrics");
  r.RemoteAddr = remote;
  if (!authorization.empty()) r.Header.Set("Authorization", authorization);
  http::testing::ResponseRecorder w;
  h(w, r);
  // The handler is taken to have run when the body is exactly what kPage writes; a refusal has its
  // own text.
  return Served{w.Code(), w.ResultHeader(), w.Body(), w.Body() == "page\n"};
}

const http::Handler kPage = [](http::ResponseWriter& w, const http::Request&) { w.Write("page\n"); };

class BasicAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each user has another bcrypt prefix, so the credentials table also covers $2y$, $2b$ and
    // $2a$.
    config_ = usersConfig({{"alice", hashOf("wonderland", "$2y$")},
                           {"bob", hashOf("builder", "$2b$")},
                           {"carol", hashOf("c:o:l", "$2a$")}});
    opts_.onFailure = [this](const http::Request&, std::string_view reason) {
      std::lock_guard<std::mutex> lock(mu_);
      reasons_.emplace_back(reason);
    };
  }
  ConfigSource source() {
    // Reads config_ anew on each call, so a test can swap the configuration under a BasicAuth that
    // already exists.
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return config_;
    };
  }

  std::mutex mu_;
  std::shared_ptr<const Config> config_;
  BasicAuthOptions opts_;
  std::vector<std::string> reasons_;
};

TEST_F(BasicAuthTest, Credentials) {
  BasicAuth auth(source(), opts_);
  const auto h = auth.Wrap(kPage);
  struct Case {
    std::string authorization;
    int status;
    std::string reason;  // "" when it passes
  };
  const Case cases[] = {
      {testing::BasicCredentials("alice:wonderland"), 200, ""},
      {testing::BasicCredentials("bob:builder"), 200, ""},
      {testing::BasicCredentials("carol:c:o:l"), 200, ""},  // a password may hold colons
      {"basic " + testing::BasicCredentials("alice:wonderland").substr(6), 200, ""},
      {"", 401, "no credentials"},
      {"Bearer abc", 401, "malformed credentials"},
      {"Basic", 401, "malformed credentials"},
      {"Basic !!!!", 401, "malformed credentials"},
      {"Basic abc", 401, "malformed credentials"},
      {testing::BasicCredentials("alicewonderland"), 401, "malformed credentials"},
      {testing::BasicCredentials("alice:Wonderland"), 401, "wrong user or password"},
      {testing::BasicCredentials("alice:"), 401, "wrong user or password"},
      {testing::BasicCredentials("bob:wonderland"), 401, "wrong user or password"},
      {testing::BasicCredentials("mallory:wonderland"), 401, "wrong user or password"},
      {testing::BasicCredentials(":wonderland"), 401, "wrong user or password"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that the size check below counts the reasons of this one request.
    reasons_.clear();
    auto s = serve(h, c.authorization);
    EXPECT_EQ(s.status, c.status) << c.authorization;
    EXPECT_EQ(s.reached, c.status == 200) << c.authorization;
    if (c.status == 401) {
      EXPECT_EQ(s.header.Get("WWW-Authenticate"), "Basic") << c.authorization;
      EXPECT_EQ(s.body, "Unauthorized\n");
      ASSERT_EQ(reasons_.size(), 1u) << c.authorization;
      EXPECT_EQ(reasons_[0], c.reason);
    } else {
      EXPECT_TRUE(reasons_.empty()) << c.authorization;
    }
  }
}

TEST_F(BasicAuthTest, NoUsersNoAuthentication) {
  config_ = usersConfig({});
  BasicAuth auth(source(), opts_);
  EXPECT_TRUE(serve(auth.Wrap(kPage), "").reached);
  EXPECT_EQ(auth.Checks(), 0u);
}

// A verified credential costs no second check; every wrong one and every
// unknown user costs exactly one.
TEST_F(BasicAuthTest, VerifiedCredentialsAreRemembered) {
  BasicAuth auth(source(), opts_);
  const auto h = auth.Wrap(kPage);
  EXPECT_TRUE(serve(h, testing::BasicCredentials("alice:wonderland")).reached);
  EXPECT_EQ(auth.Checks(), 1u);
  EXPECT_TRUE(serve(h, testing::BasicCredentials("alice:wonderland"), "192.0.2.9:2").reached);
  EXPECT_EQ(auth.Checks(), 1u);
  // Failures are not remembered, so the same wrong password pays each time: 1 + 3 = 4 checks. The
  // unknown user then brings it to 7.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(serve(h, testing::BasicCredentials("alice:wonderlanD")).status, 401);
  EXPECT_EQ(auth.Checks(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(serve(h, testing::BasicCredentials("mallory:wonderland")).status, 401);
  EXPECT_EQ(auth.Checks(), 7u);

  // A new hash for alice in the file: her password is checked again, and
  // the old one no longer passes.
  {
    std::lock_guard<std::mutex> lock(mu_);
    config_ = usersConfig({{"alice", hashOf("looking-glass")}});
  }
  // The digest covers the configured hash, so the remembered entry for the old one no longer
  // matches, and the password goes through a check again, which fails.
  EXPECT_EQ(serve(h, testing::BasicCredentials("alice:wonderland")).status, 401);
  EXPECT_EQ(auth.Checks(), 8u);
  EXPECT_TRUE(serve(h, testing::BasicCredentials("alice:looking-glass")).reached);
  EXPECT_EQ(auth.Checks(), 9u);
}

TEST_F(BasicAuthTest, RememberedOnesAreBounded) {
  opts_.rememberedCredentials = 2;
  BasicAuth auth(source(), opts_);
  const auto h = auth.Wrap(kPage);
  // Three credentials for two places: carol's pushes out alice's and leaves bob's and carol's. The
  // two hits that follow cost no check, and alice's return makes the fourth.
  for (const char* up : {"alice:wonderland", "bob:builder", "carol:c:o:l"}) EXPECT_TRUE(serve(h, testing::BasicCredentials(up)).reached);
  EXPECT_EQ(auth.Checks(), 3u);
  EXPECT_TRUE(serve(h, testing::BasicCredentials("carol:c:o:l")).reached);
  EXPECT_TRUE(serve(h, testing::BasicCredentials("bob:builder")).reached);
  EXPECT_EQ(auth.Checks(), 3u);
  EXPECT_TRUE(serve(h, testing::BasicCredentials("alice:wonderland")).reached);  // the oldest was forgotten
  EXPECT_EQ(auth.Checks(), 4u);
}

// Checks in flight are bounded per address and in all: beyond them a
// request gets 429 at once, and a check held by one address leaves another
// address its own.
TEST_F(BasicAuthTest, ChecksInFlightAreBounded) {
  opts_.maxChecksInFlight = 2;
  opts_.maxChecksPerAddress = 1;
  std::latch release(1);
  std::atomic<int> waiting{0};
  // The hook counts a check as started and then holds it, so the test knows that a slot is taken
  // before it sends the next request. It has to be set before auth is made.
  opts_.verify = [&](std::string_view password, const std::string& hash) {
    ++waiting;
    release.wait();
    return BcryptMatches(password, hash);
  };
  BasicAuth auth(source(), opts_);
  const auto h = auth.Wrap(kPage);
  auto first = std::async(std::launch::async, [&] { return serve(h, testing::BasicCredentials("alice:guess"), "192.0.2.1:1"); });
  while (waiting.load() < 1) std::this_thread::yield();
  // The same address again: refused at once, no check.
  auto again = serve(h, testing::BasicCredentials("alice:wonderland"), "192.0.2.1:2");
  // The password was right, yet the answer is 429: the bounds are applied before a password is
  // looked at, unless its digest is remembered.
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.body, "Too Many Requests\n");
  // Another address finds a slot.
  auto other = std::async(std::launch::async, [&] { return serve(h, testing::BasicCredentials("bob:builder"), "[2001:db8::2]:3"); });
  while (waiting.load() < 2) std::this_thread::yield();
  // All slots taken: a third address is refused too.
  EXPECT_EQ(serve(h, testing::BasicCredentials("carol:c:o:l"), "192.0.2.3:4").status, 429);
  release.count_down();
  EXPECT_EQ(first.get().status, 401);
  EXPECT_TRUE(other.get().reached);
  // The two refused requests took no slot and are not counted; the two that ran are the wrong
  // guess and bob's.
  EXPECT_EQ(auth.Checks(), 2u);
  // The slots are free again.
  EXPECT_TRUE(serve(h, testing::BasicCredentials("alice:wonderland"), "192.0.2.1:5").reached);
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(std::count(reasons_.begin(), reasons_.end(), "too many authentication checks"), 2);
}

// libxcrypt checks the hashes htpasswd -B makes ($2y$).
TEST(BcryptTest, HtpasswdHashes) {
  auto out = std::string();
  // Prints "alice:" and the hash to standard output, with the password taken from the command line
  // and cost 4.
  FILE* p = popen("htpasswd -nbB -C 4 alice 'open sesame' 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  if (pclose(p) != 0) GTEST_SKIP() << "htpasswd (apache2-utils) not installed";
  const auto colon = out.find(':');
  ASSERT_NE(colon, std::string::npos) << out;
  std::string hash = out.substr(colon + 1);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  // IsBcryptHash wants exactly 60 characters, which is why the line ends were taken off first.
  ASSERT_TRUE(IsBcryptHash(hash)) << hash;
  EXPECT_EQ(hash.substr(0, 4), "$2y$");
  EXPECT_TRUE(BcryptMatches("open sesame", hash));
  EXPECT_FALSE(BcryptMatches("open sesame!", hash));
  EXPECT_FALSE(BcryptMatches("open sesame", "$2y$04$short"));
}

TEST(HeadersTest, AddedWithoutTakingFromThePage) {
  auto c = std::make_shared<Config>();
  c->headers = {{"Content-Security-Policy", "default-src 'self'"},
                {"X-Frame-Options", "sameorigin"},
                {"Strict-Transport-Security", "max-age=600"}};
  const ConfigSource source = [c] { return c; };
  const http::Handler page = [](http::ResponseWriter& w, const http::Request&) {
    w.Header().Set("X-Frame-Options", "DENY");
    w.Header().Set("Content-Security-Policy", "frame-ancestors 'none'");
    w.Write("page\n");
  };
  auto s = serve(Headers(source, page), "");
  EXPECT_EQ(s.header.Values("X-Frame-Options"), std::vector<std::string>{"DENY"});
  // The page's policy comes first, because the configured one is added when the page starts to
  // write.
  EXPECT_EQ(s.header.Values("Content-Security-Policy"),
            (std::vector<std::string>{"frame-ancestors 'none'", "default-src 'self'"}));
  EXPECT_EQ(s.header.Get("Strict-Transport-Security"), "max-age=600");

  // On answers the handler gives without a body, and on refusals.
  const http::Handler empty = [](http::ResponseWriter&, const http::Request&) {};
  // This handler writes nothing, so the headers come from the Apply call after it returns.
  s = serve(Headers(source, empty), "");
  EXPECT_EQ(s.header.Get("X-Frame-Options"), "sameorigin");
  // Without credentials no check runs, so it does not matter that the source makes a new hash for
  // every request.
  BasicAuth auth([] { return usersConfig({{"alice", hashOf("x")}}); });
  // Headers is the outer handler here, so the 401 is written through its writer and gets the
  // configured headers as well.
  s = serve(Headers(source, auth.Wrap(page)), "");
  EXPECT_EQ(s.status, 401);
  EXPECT_EQ(s.header.Get("Strict-Transport-Security"), "max-age=600");
}

}  // namespace
}  // namespace quorle::webconfig
