/*
 * Runs a Live against real files in a temporary directory and checks which snapshot it hands out.
 * The fixture writes web.yml and a certificate pair, and gives Live a clock moved by hand and
 * callbacks that record errors and count reloads. A test changes files, moves the clock past the
 * minimum interval and calls Current(). Snapshots are compared as pointers: the same pointer means
 * the old configuration stayed in force, another one means a reload. The last test looks at the
 * same renewal through the expiry gauge.
 */
#include "platform/webconfig/live.h"

#include <gtest/gtest.h>

#include "platform/webconfig/testing/certs.h"

namespace quorle::webconfig {
namespace {

using namespace std::chrono_literals;
// Only has to be accepted as a user's password hash; no test here logs in with it.
const std::string kHash = "$2y$10$mDwo.lAisC94iLAyP81MCesa29IzH37oigHC/42V2pdJlUprsJPze";

class LiveTest : public ::testing::Test {
 protected:
  // The CA must exist before the certificate it signs. The callbacks capture the fixture, so now_
  // is read afresh at each call and a test passes time by changing it, without sleeping.
  void SetUp() override {
    ASSERT_FALSE(d_.MakeCA("ca"));
    ASSERT_FALSE(d_.MakeCert("server", "ca", "localhost", {"DNS:localhost"}));
    path_ = d_.Write("web.yml", tlsConfig("server"));
    opts_.now = [this] { return now_; };
    opts_.minCheckInterval = 5s;
    opts_.onError = [this](const errors::Error& err) { errors_.push_back(err.message()); };
    opts_.onReload = [this](const Snapshot&) { ++reloads_; };
  }
  // The text ends inside the tls_server_config block, so a test can append an indented line such
  // as "  min_version: TLS14" and have it land in the same block.
  std::string tlsConfig(const std::string& cert) {
    return "tls_server_config:\n  cert_file: " + d_.File(cert + ".crt") + "\n  key_file: " + d_.File(cert + ".key") +
           "\n";
  }
  // Gives null after recording the failure, since a fatal assertion cannot be used in a function
  // that returns a value. Callers assert on the pointer before they use it.
  std::unique_ptr<Live> open() {
    auto live = Live::Open(path_, opts_);
    EXPECT_TRUE(live) << live.error().message();
    return live ? std::move(live.value()) : nullptr;
  }
  // A look after the minimum interval.
  std::shared_ptr<const Snapshot> later(Live& live) {
    now_ += opts_.minCheckInterval;
    return live.Current();
  }

  testing::CertDir d_;
  std::string path_;
  LiveOptions opts_;
  // Starts at the clock's epoch and moves only when a test adds to it.
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::string> errors_;
  int reloads_ = 0;
};

TEST_F(LiveTest, OpenLoadsEverything) {
  auto live = open();
  ASSERT_TRUE(live);
  auto snap = live->Current();
  ASSERT_TRUE(snap->tls);
  ASSERT_TRUE(snap->certificate);
  EXPECT_EQ(snap->certificate->subject, "CN=localhost");
  EXPECT_EQ(snap->config->path, path_);

  // The file now has no TLS block. A new Open accepts that and serves plain HTTP, while a Live
  // already running refuses the same switch (the last edit in
  // BadEditKeepsTheLastGoodOneAndIsReportedOnce).
  d_.Write("web.yml", "basic_auth_users: {alice: " + kHash + "}\n");
  auto plain = open();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Current()->tls);
  EXPECT_EQ(plain->Current()->config->users.size(), 1u);
}

TEST_F(LiveTest, OpenFailsOnWhatCannotServe) {
  // Both files exist and parse, so the failure can only come from comparing the key with the
  // certificate. Live::Open is called directly because open() would count the expected error as a
  // test failure.
  ASSERT_FALSE(d_.MakeCert("other", "ca", "other", {}));
  d_.Write("web.yml", "tls_server_config:\n  cert_file: " + d_.File("server.crt") + "\n  key_file: " +
                          d_.File("other.key") + "\n");
  auto live = Live::Open(path_, opts_);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message(), "web config \"" + path_ + "\": tls_server_config.key_file: \"" +
                                        d_.File("other.key") + "\": does not match the certificate in \"" +
                                        d_.File("server.crt") + "\"");
}

TEST_F(LiveTest, RenewedCertificateInPlace) {
  auto live = open();
  ASSERT_TRUE(live);
  const auto first = live->Current();
  // Same file names, web.yml untouched: the change must be noticed in the certificate files
  // themselves. 60 days instead of the default 30 makes the new expiry clearly later.
  ASSERT_FALSE(d_.MakeCert("server", "ca", "localhost", {"DNS:localhost"}, 60));
  // Not looked at again before the interval is over.
  now_ += opts_.minCheckInterval - 1ms;
  EXPECT_EQ(live->Current(), first);
  // 4999 ms have passed without a look; this makes it exactly 5 s, and the limit itself already
  // counts as over.
  now_ += 1ms;
  const auto renewed = live->Current();
  ASSERT_NE(renewed, first);
  EXPECT_NE(renewed->certificate->serial, first->certificate->serial);
  EXPECT_GT(renewed->certificate->notAfter, first->certificate->notAfter);
  EXPECT_NE(renewed->tls, first->tls);
  EXPECT_EQ(reloads_, 1);
  // Unchanged files: nothing is loaded again.
  EXPECT_EQ(later(*live), renewed);
  EXPECT_EQ(reloads_, 1);
  EXPECT_TRUE(errors_.empty());
}

// A renewal that is seen half done (the new certificate beside the old key)
// keeps the old configuration, and the key that follows completes it.
TEST_F(LiveTest, RenewalSeenHalfDone) {
  auto live = open();
  ASSERT_TRUE(live);
  const auto first = live->Current();
  const std::string oldKey = d_.Read("server.key");
  ASSERT_FALSE(d_.MakeCert("server", "ca", "localhost", {"DNS:localhost"}, 60));
  const std::string newKey = d_.Read("server.key");
  // MakeCert has replaced both files. Putting the old key back leaves the new certificate beside a
  // key that does not belong to it.
  d_.Write("server.key", oldKey);
  EXPECT_EQ(later(*live), first);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("does not match the certificate"), std::string::npos) << errors_[0];
  // Only the key differs from the failed look, so a change in that file alone must be enough for
  // another try.
  d_.Write("server.key", newKey);
  const auto renewed = later(*live);
  EXPECT_NE(renewed, first);
  EXPECT_NE(renewed->certificate->serial, first->certificate->serial);
  EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(LiveTest, BadEditKeepsTheLastGoodOneAndIsReportedOnce) {
  auto live = open();
  ASSERT_TRUE(live);
  const auto first = live->Current();
  struct Edit {
    std::string text;
    // A part of the expected message, searched for anywhere in it.
    std::string want;
  };
  const Edit edits[] = {
      {"tls_server_config:\n  cert_file: [\n", "web config \"" + path_ + "\": line "},
      {tlsConfig("server") + "  min_version: TLS14\n", "tls_server_config.min_version: unknown version"},
      {tlsConfig("missing"), "tls_server_config.cert_file: \"" + d_.File("missing.crt") + "\": No such file"},
      {"basic_auth_users: {alice: " + kHash + "}\n",
       "tls_server_config: switching between HTTP and HTTPS needs a restart"},
  };
  for (const auto& e : edits) {
    errors_.clear();
    d_.Write("web.yml", e.text);
    // Two looks at the same bad text, each after a full interval: both return the old snapshot,
    // and the second adds no error, so the count below is 1.
    EXPECT_EQ(later(*live), first) << e.text;
    EXPECT_EQ(later(*live), first) << e.text;
    ASSERT_EQ(errors_.size(), 1u) << e.text;
    EXPECT_NE(errors_[0].find(e.want), std::string::npos) << errors_[0];
  }
  // An edit naming a file that is not there yet, then the file appears:
  // taken into use with no second report.
  errors_.clear();
  // The loop ended on the HTTP text, so this is a change again and is reported anew, although the
  // third edit had the same content.
  d_.Write("web.yml", tlsConfig("missing"));
  EXPECT_EQ(later(*live), first);
  ASSERT_EQ(errors_.size(), 1u);
  ASSERT_FALSE(d_.MakeCert("missing", "ca", "localhost", {}));
  const auto fixed = later(*live);
  EXPECT_NE(fixed, first);
  EXPECT_EQ(fixed->config->tls->certFile, d_.File("missing.crt"));
  EXPECT_EQ(errors_.size(), 1u);
  // None of the bad edits counted as a reload; only the completed one did.
  EXPECT_EQ(reloads_, 1);
}

TEST_F(LiveTest, UsersAndHeadersFollowTheFile) {
  d_.Write("web.yml", "basic_auth_users: {alice: " + kHash + "}\n");
  auto live = open();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Current()->config->users.count("bob"), 0u);
  // Plain HTTP before and after, so no restart is needed. The new user list replaces the old one
  // instead of being merged with it: alice is gone.
  d_.Write("web.yml", "basic_auth_users: {bob: " + kHash +
                          "}\nhttp_server_config: {headers: {X-Content-Type-Options: nosniff}}\n");
  auto snap = later(*live);
  EXPECT_EQ(snap->config->users.count("bob"), 1u);
  EXPECT_EQ(snap->config->users.count("alice"), 0u);
  EXPECT_EQ(snap->config->headers.size(), 1u);
}

}  // namespace
}  // namespace quorle::webconfig

#include "platform/webconfig/expiry.h"

namespace quorle::webconfig {
namespace {

// The gauge follows the configuration in force: a renewed certificate
// replaces the series (a new serial) at the next scrape after a look.
TEST_F(LiveTest, ExpiryGauge) {
  auto live = open();
  ASSERT_TRUE(live);
  metrics::Registry registry;
  ASSERT_FALSE(registry.Register(NewCertificateExpiryCollector(*live, "tls_expiry_seconds")));
  // Renders the one expected series as text, or "none" when there is not exactly one. The value is
  // cast to whole seconds so that it prints like notAfter.
  const auto sample = [&] {
    auto g = registry.Gather();
    EXPECT_FALSE(g.Err) << g.Err.message();
    EXPECT_EQ(g.Families.size(), 1u);
    return g.Families.empty() || g.Families[0].Metrics.size() != 1 ? std::string("none")
                                                                    : g.Families[0].Metrics[0].String() + " " +
                                                                          std::to_string(static_cast<int64_t>(
                                                                              g.Families[0].Metrics[0].value()));
  };
  // Refers into the snapshot in force, so it is read only before the renewal below.
  const auto& first = *live->Current()->certificate;
  EXPECT_EQ(sample(), "tls_expiry_seconds{serial=\"" + first.serial + "\",subject=\"CN=localhost\"} " +
                          std::to_string(first.notAfter));
  ASSERT_FALSE(d_.MakeCert("server", "ca", "localhost", {"DNS:localhost"}, 90));
  // Nothing here calls Current() after this step; the scrape inside sample() has to cause the
  // look.
  now_ += opts_.minCheckInterval;
  // The expected values come straight from the file, not through Live.
  const auto renewed = ReadCertificate(d_.File("server.crt"));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(sample(), "tls_expiry_seconds{serial=\"" + renewed->serial + "\",subject=\"CN=localhost\"} " +
                          std::to_string(renewed->notAfter));
}

}  // namespace
}  // namespace quorle::webconfig
