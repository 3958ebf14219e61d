// -web.config.file against the built exporter: what stops the start (exit
// status and message), basic authentication behind the allow-list, extra
// headers, and changes taken without a restart; over HTTPS: the serving
// certificate, its renewal in place, a bad edit, min_version and client
// certificates.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "platform/webconfig/tls.h"
#include "test/support/shared_daemon.h"
#include "test/webconfig/support.h"

namespace quorle::webconfig::e2etest {
namespace {

using testsupport::TestDaemon;
using testing::CertDir;

// The daemon is shared, but each test gets a fresh fixture and with it its own certificate
// directory and web.yml. An exporter started by a test keeps reading that one path, so a later
// writeConfig is an edit of the configuration of a running process.
class WebConfigTest : public testsupport::SharedDaemonTest<WebConfigTest> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(certs_.MakeCA("ca"));
    ASSERT_FALSE(certs_.MakeCert("server", "ca", "localhost", {"DNS:localhost", "IP:127.0.0.1"}, 30));
    aliceHash_ = Htpasswd("alice", "wonderland");
    // This also catches a failed Htpasswd: it returns "", whose first four characters are ""
    // again, so the test stops here and not at a later use of the hash.
    ASSERT_EQ(aliceHash_.substr(0, 4), "$2y$") << "htpasswd -B (apache2-utils) makes the hashes";
  }

  std::string writeConfig(const std::string& text) { return certs_.Write("web.yml", text); }
  std::string tls(const std::string& extra = "") const {
    return "tls_server_config:\n  cert_file: " + certs_.File("server.crt") + "\n  key_file: " +
           certs_.File("server.key") + "\n" + extra;
  }
  std::string users() const { return "basic_auth_users:\n  alice: " + aliceHash_ + "\n"; }

  // Expects web.yml to have been written already. A failed start is recorded as a test failure and
  // gives nullptr, so callers assert on the pointer before using it.
  std::unique_ptr<WebExporter> start(const std::string& scheme, std::vector<std::string> args = {},
                                     const std::string& probe = "-k") {
    args.push_back("-web.config.file=" + certs_.File("web.yml"));
    auto e = WebExporter::Start(sharedDaemon()->SocketPath(), scheme, args, probe);
    EXPECT_TRUE(e) << e.error().message();
    return e ? std::move(e).value() : nullptr;
  }
  std::string ca() const { return "--cacert " + certs_.File("ca.crt"); }

  CertDir certs_;
  std::string aliceHash_;
};

// Every file that cannot serve stops the start with status 2, a message
// naming the file and the key or path at fault, a hint, and the same in
// the log; nothing listens.
TEST_F(WebConfigTest, BadConfigurationsStopTheStart) {
  // Only the key of this pair is used, as a readable, valid key that does not belong to the server
  // certificate.
  ASSERT_FALSE(certs_.MakeCert("other", "ca", "other", {}));
  const std::string path = certs_.File("web.yml");
  const std::string file = "web config \"" + path + "\": ";
  struct Case {
    std::string name;
    std::string text;  // "" : no file at all
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no such file", "", file + "No such file or directory"},
      {"YAML syntax", "tls_server_config: {cert_file: [\n", file + "line 2: "},
      {"unknown key", tls("  client_auth: RequireAndVerifyClientCert\n"),
       file + "line 4: tls_server_config.client_auth: unknown key (known: cert_file, key_file, "},
      {"unknown section", "tls_config: {}\n", file + "line 1: tls_config: unknown key"},
      {"bad min_version", tls("  min_version: TLS14\n"),
       file + "line 4: tls_server_config.min_version: unknown version \"TLS14\" (TLS10, TLS11, TLS12, TLS13)"},
      {"max below min", tls("  min_version: TLS13\n  max_version: TLS12\n"),
       file + "line 2: tls_server_config.max_version: TLS12 is below min_version TLS13"},
      {"bad client_auth_type", tls("  client_auth_type: Always\n"),
       file + "line 4: tls_server_config.client_auth_type: unknown type \"Always\""},
      {"verification without CA", tls("  client_auth_type: RequireAndVerifyClientCert\n"),
       file + "line 2: tls_server_config.client_ca_file: missing: client_auth_type RequireAndVerifyClientCert"},
      {"certificate without key", "tls_server_config:\n  cert_file: " + certs_.File("server.crt") + "\n",
       file + "line 2: tls_server_config.key_file: missing: cert_file is set without it"},
      {"unreadable key", "tls_server_config:\n  cert_file: " + certs_.File("server.crt") + "\n  key_file: " +
                             certs_.File("gone.key") + "\n",
       file + "tls_server_config.key_file: \"" + certs_.File("gone.key") + "\": No such file or directory"},
      {"key of another certificate", "tls_server_config:\n  cert_file: " + certs_.File("server.crt") +
                                         "\n  key_file: " + certs_.File("other.key") + "\n",
       file + "tls_server_config.key_file: \"" + certs_.File("other.key") + "\": does not match the certificate in \"" +
           certs_.File("server.crt") + "\""},
      {"not a certificate", "tls_server_config:\n  cert_file: " + path + "\n  key_file: " + certs_.File("server.key") +
                                "\n",
       file + "tls_server_config.cert_file: \"" + path + "\": no PEM certificate in it"},
      {"unknown cipher suite", tls("  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n"),
       file + "line 4: tls_server_config.cipher_suites: unknown or insecure cipher suite \"TLS_RSA_WITH_RC4_128_SHA\""},
      {"plain password", "basic_auth_users:\n  alice: wonderland\n",
       file + "line 2: basic_auth_users.alice: not a bcrypt hash"},
      {"header not allowed", "http_server_config:\n  headers:\n    Server: quorle\n",
       file + "line 3: http_server_config.headers.Server: not a header the file may set"},
      {"bad header value", "http_server_config:\n  headers:\n    X-Frame-Options: allow-from x\n",
       file + "line 3: http_server_config.headers.X-Frame-Options: invalid value \"allow-from x\" (deny, sameorigin)"},
  };
  std::cout << "configuration -> exit status: standard error's first line\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's file has to go first, since a case with empty text writes none and would
    // otherwise run against the old one.
    unlink(path.c_str());
    if (!c.text.empty()) writeConfig(c.text);
    e2e::RunDir dir;
    const int port = e2e::FreePort();
    // The process is started directly, because WebExporter::Start waits for an answer over HTTP
    // and reports an early exit as an error, while this test needs the exit status itself.
    auto p = e2e::Process::Start(e2e::ExporterPath(),
                                 {"-libvirt.uri=" + sharedDaemon()->SocketPath(), "-libvirt.driver=test:///default",
                                  "-web.listen-address=127.0.0.1:" + std::to_string(port),
                                  "-web.config.file=" + path},
                                 dir.Bin());
    ASSERT_TRUE(p) << p.error().message();
    auto status = p.value()->Wait(std::chrono::seconds(20));
    // No status within 20 seconds means the exporter kept running, as it would if it had accepted
    // the file; the assertion also guards the dereference below.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    const std::string err = p.value()->Stderr();
    const std::string first = err.substr(0, err.find('\n'));
    std::cout << "  " << c.name << " -> " << *status << ": " << first << "\n";
    // rfind with position 0 can match only at the very start, so this tests for a prefix. The rest
    // of the line, such as the list of known keys, stays free to change.
    EXPECT_EQ(first.rfind(c.message, 0), 0u) << first;
    EXPECT_NE(err.find("\nhint: the file given by -web.config.file"), std::string::npos) << err;
    EXPECT_EQ(err.find(aliceHash_.substr(7)), std::string::npos);
    const std::string log = dir.Log();
    EXPECT_NE(log.find("[ERR] (start-up failed) error="), std::string::npos) << log;
    EXPECT_NE(log.find(path), std::string::npos) << log;
    // Status 0 is what Curl gives when no HTTP answer came; any other value would mean something
    // had served on the port.
    EXPECT_EQ(Curl("http://127.0.0.1:" + std::to_string(port) + "/", "").status, 0) << "nothing may have listened";
  }
}

TEST_F(WebConfigTest, BasicAuthenticationBehindTheAllowList) {
  // The configured X-Frame-Options deliberately differs from the DENY expected on the start page,
  // so the checks below can tell which of the two was sent.
  writeConfig(users() + "http_server_config:\n  headers:\n    X-Frame-Options: sameorigin\n"
                        "    Content-Security-Policy: default-src 'self'\n");
  auto e = start("http");
  ASSERT_TRUE(e);
  auto r = Curl(e->URL("/metrics"), "");
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.headers.find("WWW-Authenticate: Basic\r\n"), std::string::npos) << r.headers;
  // The two wrong logins each break one half: here the password differs only in the case of its
  // last letter, and the next one pairs the right password with an unknown user.
  EXPECT_EQ(Curl(e->URL("/metrics"), "-u alice:wonderlanD").status, 401);
  EXPECT_EQ(Curl(e->URL("/metrics"), "-u mallory:wonderland").status, 401);
  r = Curl(e->URL("/metrics"), "-u alice:wonderland");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("quorle_exporter_build_info{"), std::string::npos);
  // The page keeps its own framing rule; the configured policy is added.
  r = Curl(e->URL("/"), "-u alice:wonderland");
  EXPECT_EQ(r.status, 200);
  // The count matters as much as the value: a second X-Frame-Options line carrying the configured
  // sameorigin would pass the search for DENY alone.
  EXPECT_EQ(e2e::Count(r.headers, "X-Frame-Options: "), 1u) << r.headers;
  EXPECT_NE(r.headers.find("X-Frame-Options: DENY\r\n"), std::string::npos) << r.headers;
  // Content-Security-Policy, by contrast, is expected twice, once with the page's own rule and
  // once with the configured one. Browsers enforce all policies they receive, so the added one
  // cannot loosen the page's.
  EXPECT_NE(r.headers.find("Content-Security-Policy: frame-ancestors 'none'\r\n"), std::string::npos) << r.headers;
  EXPECT_NE(r.headers.find("Content-Security-Policy: default-src 'self'\r\n"), std::string::npos) << r.headers;
  // No certificate means no expiry gauge.
  EXPECT_EQ(Curl(e->URL("/metrics"), "-u alice:wonderland").body.find("quorle_exporter_tls_certificate"),
            std::string::npos);

  // A client the allow-list refuses gets 403 whatever its credentials.
  auto refused = start("http", {"-allow.host=127.0.0.2"});
  ASSERT_TRUE(refused);
  // Valid credentials and none at all must give the same 403. A 401 on the second request would
  // mean that the password was looked at before the allow-list.
  EXPECT_EQ(Curl(refused->URL("/metrics"), "-u alice:wonderland").status, 403);
  EXPECT_EQ(Curl(refused->URL("/metrics"), "").status, 403);

  // Neither a password nor a hash reaches the log.
  for (const auto& log : {e->Log(), refused->Log()}) {
    EXPECT_EQ(log.find("wonderland"), std::string::npos) << log;
    // The hash begins with "$2y$04$", seven characters that give only the scheme and the cost.
    // Skipping them makes the search look for the part that belongs to this one password.
    EXPECT_EQ(log.find(aliceHash_.substr(7, 20)), std::string::npos) << log;
  }
  EXPECT_NE(e->Log().find("basicAuth=on"), std::string::npos);
}

// Users change without a restart; a bad edit is logged once and the users
// in force stay.
TEST_F(WebConfigTest, ChangesWithoutRestart) {
  writeConfig(users());
  auto e = start("http");
  ASSERT_TRUE(e);
  // Shows alice working before the edit, so that her 401 further down is a result of the change.
  ASSERT_EQ(Curl(e->URL("/metrics"), "-u alice:wonderland").status, 200);
  writeConfig("basic_auth_users:\n  bob: " + Htpasswd("bob", "builder") + "\n");
  // The new users take effect some time after the file is written, hence the wait. Once bob is let
  // in the new list is in force, so alice can be checked with a single request: the list is
  // replaced, not merged.
  EXPECT_TRUE(Await([&] { return Curl(e->URL("/metrics"), "-u bob:builder").status == 200; }));
  EXPECT_EQ(Curl(e->URL("/metrics"), "-u alice:wonderland").status, 401);

  // A password in plain text where a hash belongs is the bad edit. It is bob's real password,
  // which also lets the last check of this test see whether the log repeats it.
  writeConfig("basic_auth_users:\n  bob: builder\n");
  EXPECT_TRUE(Await([&] {
    // The answer is ignored here; only the log line ends the wait. Bob's login is checked on its
    // own afterwards, when the bad edit is known to have been seen.
    Curl(e->URL("/metrics"), "-u bob:builder");
    return e->Log().find("(web config not reloaded: the last good one stays in force)") != std::string::npos;
  }));
  EXPECT_EQ(Curl(e->URL("/metrics"), "-u bob:builder").status, 200);
  // A good edit after it is loaded (so the files were looked at again),
  // and the bad one was reported once only.
  writeConfig(users());
  EXPECT_TRUE(Await([&] { return Curl(e->URL("/metrics"), "-u alice:wonderland").status == 200; }));
  const std::string log = e->Log();
  EXPECT_EQ(e2e::Count(log, "(web config not reloaded"), 1u) << log;
  EXPECT_NE(log.find("basic_auth_users.bob: not a bcrypt hash"), std::string::npos) << log;
  // Two of the three edits count as reloads, the one to bob and the one back to alice. The load at
  // the start is not logged with this message and the bad edit has its own.
  EXPECT_EQ(e2e::Count(log, "(web config reloaded)"), 2u) << log;
  EXPECT_EQ(log.find("builder"), std::string::npos) << log;
}

// ---- Over TLS -------------------------------------------------------------

TEST_F(WebConfigTest, ServesHTTPSWithItsCertificate) {
  // With both sections in one file, the test can show that HTTPS and basic authentication apply
  // together.
  writeConfig(tls() + users());
  auto e = start("https");
  ASSERT_TRUE(e);
  auto r = Curl(e->URL("/metrics"), ca() + " -u alice:wonderland");
  ASSERT_EQ(r.status, 200);
  // The expected serial and expiry are read from the certificate file, so the gauge is compared
  // with the certificate itself and not with fixed values.
  auto info = ReadCertificate(certs_.File("server.crt"));
  ASSERT_TRUE(info);
  // The sample text runs up to the space before the value, so Between can take what follows to the
  // end of the line as the number.
  const std::string sample = "quorle_exporter_tls_certificate_expiry_timestamp_seconds{serial=\"" + info->serial +
                             "\",subject=\"CN=localhost\"} ";
  EXPECT_NE(r.body.find(sample), std::string::npos) << r.body;
  // The value is parsed as a double because the text format allows an exponent: "1.75e+09" becomes
  // 1750000000, which is then compared as whole seconds.
  EXPECT_EQ(static_cast<int64_t>(std::stod(Between(r.body, sample, "\n"))), info->notAfter);
  // A verified TLS connection does not stand in for a login: without a user the answer is still
  // 401.
  EXPECT_EQ(Curl(e->URL("/metrics"), ca()).status, 401);
  // Plain HTTP on the TLS port gets a 400, never the page.
  r = Curl("http://127.0.0.1:" + std::to_string(e->Port()) + "/metrics", "-u alice:wonderland");
  // The password sent is the right one, so the refusal comes from the missing TLS and not from the
  // login.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.find("quorle_"), std::string::npos);
  EXPECT_NE(e->Log().find("tls=on"), std::string::npos);
}

// A certificate renewed in place (new files renamed over the old, as
// renewal tools do) serves new connections without a restart; a bad edit
// of the file afterwards leaves the renewed one serving.
TEST_F(WebConfigTest, RenewalInPlace) {
  // No users are configured here, so the requests below need only the CA.
  writeConfig(tls());
  auto e = start("https");
  ASSERT_TRUE(e);
  // The serial served before the renewal. An empty string would mean a failed handshake, and the
  // later comparison would then prove nothing.
  const std::string before = ServedSerial(e->Port(), certs_.File("ca.crt"));
  ASSERT_FALSE(before.empty());
  // The same name and CA as in SetUp, so server.crt and server.key are replaced while web.yml
  // stays untouched: the exporter has to notice the certificate files themselves.
  ASSERT_FALSE(certs_.MakeCert("server", "ca", "localhost", {"DNS:localhost", "IP:127.0.0.1"}, 90));
  auto renewed = ReadCertificate(certs_.File("server.crt"));
  ASSERT_TRUE(renewed);
  // If the serials were equal, the wait below would succeed at once with the old certificate still
  // serving.
  ASSERT_NE(renewed->serial, before);
  const auto t0 = std::chrono::steady_clock::now();
  // Each look opens a new connection, which matters because a connection already open keeps the
  // certificate it was set up with.
  EXPECT_TRUE(Await([&] { return ServedSerial(e->Port(), certs_.File("ca.crt")) == renewed->serial; }));
  std::cout << "renewal: serial " << before << " -> " << renewed->serial << " served after "
            << e2e::Seconds(std::chrono::steady_clock::now() - t0) << " s, same pid " << e->Proc().Pid() << "\n";
  EXPECT_TRUE(e->Proc().Running());
  // The expiry gauge has to follow the renewal as well, or it would go on describing a certificate
  // that is no longer served.
  EXPECT_NE(Curl(e->URL("/metrics"), ca()).body.find("serial=\"" + renewed->serial + "\""), std::string::npos);

  // This time the certificate files stay good and web.yml turns bad, with the same unknown version
  // that stops a start in the first test. In a running exporter it must only be logged.
  writeConfig(tls("  min_version: TLS14\n"));
  EXPECT_TRUE(Await([&] {
    ServedSerial(e->Port(), certs_.File("ca.crt"));
    return e->Log().find("tls_server_config.min_version: unknown version") != std::string::npos;
  }));
  // Checked only after the error has appeared in the log, so the bad file is known to have been
  // read. The renewed serial shows that neither the first certificate nor none at all is in use.
  EXPECT_EQ(ServedSerial(e->Port(), certs_.File("ca.crt")), renewed->serial);
  EXPECT_EQ(Curl(e->URL("/metrics"), ca()).status, 200);
}

TEST_F(WebConfigTest, MinVersionRefusesAnOlderClient) {
  writeConfig(tls("  min_version: TLS13\n"));
  auto e = start("https");
  ASSERT_TRUE(e);
  // The client is capped below the minimum, so the handshake fails and Curl reports 0. The request
  // after it, with the same CA and URL but TLS 1.3, shows that the version alone made the
  // difference.
  EXPECT_EQ(Curl(e->URL("/metrics"), ca() + " --tls-max 1.2").status, 0);
  EXPECT_EQ(Curl(e->URL("/metrics"), ca() + " --tlsv1.3").status, 200);
  // The default minimum, TLS 1.2: a TLS 1.1 client is refused, 1.2 served.
  writeConfig(tls());
  // web.yml has been rewritten by now, and a second exporter is started on it, so this part tests
  // the default minimum at start-up and not a reload by the first one.
  auto d = start("https");
  ASSERT_TRUE(d);
  EXPECT_EQ(Curl(d->URL("/metrics"), ca() + " --tls-max 1.1").status, 0);
  EXPECT_EQ(Curl(d->URL("/metrics"), ca() + " --tls-max 1.2").status, 200);
}

TEST_F(WebConfigTest, ClientCertificates) {
  // The second CA signs only the stranger's certificate. Each refused certificate has one thing
  // wrong: "unnamed" comes from the right CA with a name that is not allowed, "stranger" carries
  // the allowed name from the wrong CA.
  ASSERT_FALSE(certs_.MakeCA("other"));
  ASSERT_FALSE(certs_.MakeCert("scraper", "ca", "prometheus", {"DNS:prometheus.test"}));
  ASSERT_FALSE(certs_.MakeCert("unnamed", "ca", "someone", {"DNS:someone.test"}));
  ASSERT_FALSE(certs_.MakeCert("stranger", "other", "prometheus", {"DNS:prometheus.test"}));
  writeConfig(tls("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + certs_.File("ca.crt") +
                  "\n  client_allowed_sans: [prometheus.test]\n"));
  // The text starts with a space so that it can be appended directly to "-k" or to ca().
  const auto with = [&](const std::string& name) {
    return " --cert " + certs_.File(name + ".crt") + " --key " + certs_.File(name + ".key");
  };
  // The readiness probe needs an accepted certificate too, since without one no HTTP answer ever
  // comes and the start would be reported as failed.
  auto e = start("https", {}, "-k" + with("scraper"));
  ASSERT_TRUE(e);
  EXPECT_EQ(Curl(e->URL("/metrics"), ca() + with("scraper")).status, 200);
  // Refusals appear as status 0, not as 401 or 403: the connection ends without any HTTP answer.
  // The accepted request just before shows that the server and the CA option are in order.
  EXPECT_EQ(Curl(e->URL("/metrics"), ca()).status, 0);
  EXPECT_EQ(Curl(e->URL("/metrics"), ca() + with("unnamed")).status, 0);
  EXPECT_EQ(Curl(e->URL("/metrics"), ca() + with("stranger")).status, 0);
}

}  // namespace
}  // namespace quorle::webconfig::e2etest
