/*
 * Checks how a YAML web configuration becomes a Config, and how a bad one is refused. Most tests
 * hand text straight to Parse, with a path that is used only to label errors, so no file has to
 * exist. The Load test goes one step further, to the files the configuration names, in a temporary
 * set built up one file at a time. Helpers for bcrypt hashes and for cipher and curve names are
 * tested directly. The last test runs the documented example through Parse, before and after its
 * placeholder is filled in. One shared hash serves as the valid password entry throughout.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/webconfig/testing/certs.h"
#include "platform/webconfig/webconfig.h"

namespace quorle::webconfig {
namespace {

// 60 characters: a 7-character prefix (variant and cost) and 53 of salt and digest. The tests
// below cut it at 7 and at 59, so a replacement must keep this layout.
const std::string kHash = "$2y$10$mDwo.lAisC94iLAyP81MCesa29IzH37oigHC/42V2pdJlUprsJPze";

// Gives the TLS keys values that differ from the defaults checked in the next test, so a key that
// was read but not stored would show up here.
TEST(ParseTest, FullFile) {
  auto c = Parse(R"(
tls_server_config:
  cert_file: /s.crt
  key_file: /s.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: /ca.crt
  client_allowed_sans: [prometheus.example.net, 10.0.0.1]
  min_version: TLS13
  max_version: TLS13
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384]
  curve_preferences: [X25519, CurveP256]
  prefer_server_cipher_suites: false
http_server_config:
  http2: false
  headers:
    strict-transport-security: max-age=31536000
    X-Frame-Options: SAMEORIGIN
    X-XSS-Protection: ""
basic_auth_users:
  alice: )" + kHash + "\n",
                 "/w.yml");
  // ASSERT, not EXPECT, here and on the next line: the checks below dereference the result and its
  // tls, which must not happen when either is empty.
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->tls);
  EXPECT_EQ(c->tls->certFile, "/s.crt");
  EXPECT_EQ(c->tls->keyFile, "/s.key");
  EXPECT_EQ(c->tls->clientAuth, ClientAuth::RequireAndVerifyClientCert);
  EXPECT_EQ(c->tls->clientCAFile, "/ca.crt");
  EXPECT_EQ(c->tls->clientAllowedSANs, (std::vector<std::string>{"prometheus.example.net", "10.0.0.1"}));
  EXPECT_EQ(c->tls->minVersion, TLSVersion::TLS13);
  EXPECT_EQ(c->tls->maxVersion, TLSVersion::TLS13);
  // Only the count is compared. The list mixes a TLS 1.2 suite with a TLS 1.3 one, and both must
  // be kept in the same list.
  EXPECT_EQ(c->tls->cipherSuites.size(), 2u);
  EXPECT_EQ(c->tls->curvePreferences, (std::vector<std::string>{"X25519", "CurveP256"}));
  EXPECT_FALSE(c->tls->preferServerCipherSuites);
  // Canonical names; a blank value sets nothing.
  EXPECT_EQ(c->headers, (std::vector<std::pair<std::string, std::string>>{
                            {"Strict-Transport-Security", "max-age=31536000"}, {"X-Frame-Options", "SAMEORIGIN"}}));
  EXPECT_EQ(c->users.at("alice"), kHash);
  // The order is certificate, key, client CA. Live watches these files together with the
  // configuration file itself, so a file left out here would not trigger a reload when it changes.
  EXPECT_EQ(c->Files(), (std::vector<std::string>{"/s.crt", "/s.key", "/ca.crt"}));
}

TEST(ParseTest, Defaults) {
  auto c = Parse("tls_server_config: {cert_file: a, key_file: b}\n", "/w.yml");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->tls->minVersion, TLSVersion::TLS12);
  // An unset max_version stays empty instead of becoming the highest known version, so "no upper
  // limit" can be told from an explicit TLS13.
  EXPECT_FALSE(c->tls->maxVersion);
  EXPECT_EQ(c->tls->clientAuth, ClientAuth::NoClientCert);
  EXPECT_TRUE(c->tls->preferServerCipherSuites);
  // A section that is absent, null or blank counts as not configured, not as an error. With tls
  // unset, Live::load builds no server context and the server speaks plain HTTP.
  for (const char* text : {"", "# nothing\n", "tls_server_config:\n", "basic_auth_users: {}\n",
                           "tls_server_config: {cert_file: '', key_file: ''}\n"}) {
    auto plain = Parse(text, "/w.yml");
    ASSERT_TRUE(plain) << text << ": " << plain.error().message();
    EXPECT_FALSE(plain->tls) << text;
    EXPECT_TRUE(plain->users.empty()) << text;
  }
}

// Each bad file gives an error naming the file, and the key (and line)
// at fault.
TEST(ParseTest, BadFiles) {
  struct Case {
    std::string text;
    // A fragment searched for anywhere in the message, not the whole message; several cases
    // therefore leave out the line number that others check.
    std::string want;
  };
  const Case cases[] = {
      {"tls_server_config: {cert_file: a, key_file: b, cert_flie: c}\n",
       "line 1: tls_server_config.cert_flie: unknown key"},
      {"tls_config: {}\n", "line 1: tls_config: unknown key (known: tls_server_config, http_server_config, "
                           "basic_auth_users)"},
      {"tls_server_config:\n  cert_file: a\n", "tls_server_config.key_file: missing: cert_file is set without it"},
      {"tls_server_config:\n  key_file: a\n", "tls_server_config.cert_file: missing: key_file is set without it"},
      {"tls_server_config: {cert_file: a, key_file: b, min_version: TLS9}\n",
       "tls_server_config.min_version: unknown version \"TLS9\" (TLS10, TLS11, TLS12, TLS13)"},
      {"tls_server_config: {cert_file: a, key_file: b, min_version: TLS13, max_version: TLS12}\n",
       "tls_server_config.max_version: TLS12 is below min_version TLS13"},
      {"tls_server_config: {cert_file: a, key_file: b, client_auth_type: Yes}\n",
       "tls_server_config.client_auth_type: unknown type \"Yes\""},
      {"tls_server_config: {cert_file: a, key_file: b, client_auth_type: RequireAndVerifyClientCert}\n",
       "tls_server_config.client_ca_file: missing: client_auth_type RequireAndVerifyClientCert verifies"},
      {"tls_server_config: {cert_file: a, key_file: b, client_ca_file: c}\n",
       "tls_server_config.client_auth_type: NoClientCert never checks client certificates"},
      {"tls_server_config: {cert_file: a, key_file: b, client_allowed_sans: [x]}\n",
       "tls_server_config.client_allowed_sans: needs client_auth_type RequireAndVerifyClientCert"},
      {"tls_server_config: {client_auth_type: RequireAnyClientCert}\n",
       "tls_server_config.cert_file: client certificates need TLS"},
      {"tls_server_config: {cert_file: a, key_file: b, cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]}\n",
       "tls_server_config.cipher_suites: unknown or insecure cipher suite \"TLS_RSA_WITH_RC4_128_SHA\""},
      {"tls_server_config: {cert_file: a, key_file: b, cipher_suites: TLS_AES_128_GCM_SHA256}\n",
       "tls_server_config.cipher_suites: must be a list of strings"},
      {"tls_server_config: {cert_file: a, key_file: b, curve_preferences: [P-256]}\n",
       "tls_server_config.curve_preferences: unknown curve \"P-256\""},
      {"tls_server_config: {cert_file: a, key_file: b, prefer_server_cipher_suites: maybe}\n",
       "tls_server_config.prefer_server_cipher_suites: must be true or false"},
      {"tls_server_config: {cert_file: [a], key_file: b}\n", "tls_server_config.cert_file: must be a string"},
      {"tls_server_config: [a]\n", "tls_server_config: must be a mapping"},
      {"http_server_config: {headers: {Server: x}}\n",
       "http_server_config.headers.Server: not a header the file may set"},
      {"http_server_config: {headers: {X-Frame-Options: allow}}\n",
       "http_server_config.headers.X-Frame-Options: invalid value \"allow\" (deny, sameorigin)"},
      {"http_server_config: {headers: {X-Content-Type-Options: sniff}}\n",
       "http_server_config.headers.X-Content-Type-Options: invalid value \"sniff\" (nosniff)"},
      {"http_server_config: {headers: {X-XSS-Protection: \"1\\r\\nSet-Cookie: a=b\"}}\n",
       "http_server_config.headers.X-XSS-Protection: control characters are not allowed"},
      {"http_server_config: {http2: sometimes}\n", "http_server_config.http2: must be true or false"},
      {"http_server_config: {rate_limit: {}}\n", "http_server_config.rate_limit: unknown key"},
      {"basic_auth_users: {alice: secret}\n", "line 1: basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users: {alice: $1$abc$def}\n", "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users: {alice: \"$2x$10$mDwo.lAisC94iLAyP81MCesa29IzH37oigHC/42V2pdJlUprsJPze\"}\n",
       "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users: {\"a:b\": " + kHash + "}\n", "basic_auth_users.a:b: a user name cannot contain"},
      {"basic_auth_users: [alice]\n", "basic_auth_users: must be a mapping"},
      {"tls_server_config: {cert_file: a\n", "line 2: "},
      {"- a\n- b\n", "must be a mapping"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text, "/etc/w.yml");
    ASSERT_FALSE(r) << c.text;
    const std::string msg = r.error().message();
    // rfind with position 0 can match only at the start, so this tests for a prefix: the file's
    // name must come before anything else in the message.
    EXPECT_EQ(msg.rfind("web config \"/etc/w.yml\": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << "file: " << c.text << "\nmessage: " << msg;
    // A hash never shows in an error.
    EXPECT_EQ(msg.find("mDwo"), std::string::npos) << msg;
  }
}

TEST(ParseTest, NamesMapToOpenSSL) {
  // Configuration names follow the TLS standard's style, while OpenSSL has its own for suites
  // before TLS 1.3.
  EXPECT_EQ(OpenSSLCipher("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256")->openssl, "ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(OpenSSLCipher("TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305")->openssl, "ECDHE-ECDSA-CHACHA20-POLY1305");
  // The flag matters because OpenSSL sets TLS 1.3 suites through a separate call from the older
  // cipher list.
  EXPECT_TRUE(OpenSSLCipher("TLS_AES_128_GCM_SHA256")->tls13);
  // A real suite, but its RSA key exchange gives no forward secrecy; it is refused like an unknown
  // name.
  EXPECT_FALSE(OpenSSLCipher("TLS_RSA_WITH_AES_128_GCM_SHA256"));
  EXPECT_FALSE(OpenSSLCipher(""));
  EXPECT_EQ(OpenSSLCurve("CurveP521"), "P-521");
  // The mapping goes one way: OpenSSL's own spelling is not accepted as input, as the P-256 case
  // above also shows.
  EXPECT_FALSE(OpenSSLCurve("P-521"));
}

TEST(ParseTest, BcryptHashes) {
  EXPECT_TRUE(IsBcryptHash(kHash));
  // substr(7) drops the prefix, so only variant and cost vary here. Costs 04 and 31 are the
  // accepted limits; 03 and 32 fall just outside.
  EXPECT_TRUE(IsBcryptHash("$2b$04$" + kHash.substr(7)));
  EXPECT_TRUE(IsBcryptHash("$2a$31$" + kHash.substr(7)));
  EXPECT_FALSE(IsBcryptHash("$2y$03$" + kHash.substr(7)));
  EXPECT_FALSE(IsBcryptHash("$2y$32$" + kHash.substr(7)));
  EXPECT_FALSE(IsBcryptHash(kHash.substr(0, 59)));
  // Right length again, but "!" is not in bcrypt's base64 alphabet, so the characters are checked
  // as well as the length.
  EXPECT_FALSE(IsBcryptHash(kHash.substr(0, 59) + "!"));
}

TEST(LoadTest, UnreadableFiles) {
  testing::CertDir d;
  EXPECT_EQ(Load(d.File("none.yml")).error().message(),
            "web config \"" + d.File("none.yml") + "\": No such file or directory");
  const std::string path =
      d.Write("w.yml", "tls_server_config: {cert_file: " + d.File("s.crt") + ", key_file: " + d.File("s.key") + "}\n");
  // Both files are missing, yet the certificate is the one reported: it is checked first, and the
  // key's error appears only once the certificate exists.
  EXPECT_EQ(Load(path).error().message(), "web config \"" + path + "\": tls_server_config.cert_file: \"" +
                                              d.File("s.crt") + "\": No such file or directory");
  d.Write("s.crt", "x");
  EXPECT_EQ(Load(path).error().message(), "web config \"" + path + "\": tls_server_config.key_file: \"" +
                                              d.File("s.key") + "\": No such file or directory");
  d.Write("s.key", "x");
  EXPECT_TRUE(Load(path)) << "readable: the contents are checked by NewServerContext";
}

}  // namespace
}  // namespace quorle::webconfig

namespace quorle::webconfig {
namespace {

// The example installed with the documentation loads once its placeholder
// hash is replaced, and not before: an example copied unchanged serves no
// one.
TEST(ExampleTest, InstalledExampleLoads) {
  std::ifstream in(std::string(QUORLE_SOURCE_DIR) + "/docs/web-config.example.yml");
  // Stops here if the example cannot be opened, so that a wrong path is not mistaken for a parsing
  // failure.
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  auto unchanged = Parse(text.str(), "example");
  ASSERT_FALSE(unchanged);
  EXPECT_NE(unchanged.error().message().find("basic_auth_users.prometheus: not a bcrypt hash"), std::string::npos)
      << unchanged.error().message();
  std::string edited = text.str();
  // 36 is the placeholder's length. Only its first occurrence is replaced, so the example must not
  // mention it earlier, in a comment for instance; if it is absent, replace throws
  // std::out_of_range.
  edited.replace(edited.find("REPLACE-WITH-A-HASH-MADE-BY-HTPASSWD"), 36, kHash);
  auto c = Parse(edited, "example");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->tls);
  EXPECT_EQ(c->tls->certFile, "/etc/quorle-exporter/tls.crt");
  EXPECT_EQ(c->users.count("prometheus"), 1u);
  EXPECT_EQ(c->headers.size(), 1u);
}

}  // namespace
}  // namespace quorle::webconfig
