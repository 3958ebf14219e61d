/*
 * Checks the server contexts by real TLS connections over loopback, and the certificate reader by
 * files made for the purpose. Handshake() is the core: it builds a context from a configuration,
 * serves one connection from a thread, connects as a client from the calling thread and reports
 * how it went. Most tests are tables of configurations and clients run through it. The
 * certificates are made once for the suite and only read afterwards, so the tests do not depend on
 * each other's order; the test of bad files makes its own directory.
 */
#include "platform/webconfig/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <ctime>
#include <thread>

#include "platform/webconfig/testing/certs.h"

namespace quorle::webconfig {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// What a client may offer.
struct Client {
  int minVersion = 0;  // 0: the library's
  int maxVersion = 0;
  std::string cert;  // name of a certificate in the CertDir, "" for none
  // In OpenSSL's list form, "" for the library's choice. It governs TLS 1.2 and older only; the
  // TLS 1.3 suites are not touched by it.
  std::string ciphers;
  std::string groups;
};

struct Outcome {
  bool ok = false;          // the server handshook and the client read its answer
  // Empty also when the handshake succeeded, so `ok` looks at the client's answer too.
  std::string serverError;  // the server's handshake error, if any
  std::string protocol;     // "TLSv1.3"
  std::string cipher;
};

// Certificates: CA "ca" signs the server's certificate and the clients'
// "good" (SAN DNS:prometheus.test) and "ipclient" (SAN IP:127.0.0.5);
// CA "other" signs "stranger".
class TLSTest : public ::testing::Test {
 protected:
  // Done once for the suite because each certificate takes several runs of the openssl tool.
  static void SetUpTestSuite() {
    dir_ = new testing::CertDir;  // shared by the suite, removed in TearDownTestSuite
    ASSERT_FALSE(dir_->MakeCA("ca"));
    ASSERT_FALSE(dir_->MakeCA("other"));
    // CertificateInfo relies on the 20 days.
    ASSERT_FALSE(dir_->MakeCert("server", "ca", "localhost", {"DNS:localhost", "IP:127.0.0.1"}, 20));
    ASSERT_FALSE(dir_->MakeCert("good", "ca", "prometheus", {"DNS:prometheus.test"}));
    ASSERT_FALSE(dir_->MakeCert("ipclient", "ca", "scraper", {"IP:127.0.0.5"}));
    ASSERT_FALSE(dir_->MakeCert("stranger", "other", "prometheus", {"DNS:prometheus.test"}));
  }
  static void TearDownTestSuite() {
    // Takes over the pointer, so the directory is deleted when this function returns.
    std::unique_ptr<testing::CertDir> d(dir_);
    dir_ = nullptr;
  }

  // The smallest configuration that serves; tests add their settings to the copy they get.
  static TLSServerConfig Server() {
    TLSServerConfig c;
    c.certFile = dir_->File("server.crt");
    c.keyFile = dir_->File("server.key");
    return c;
  }

  // One connection: the server handshakes with a context made of `config`
  // and writes "ok"; the client checks the server's certificate against CA
  // "ca" and reads.
  static Outcome Handshake(const TLSServerConfig& config, const Client& client) {
    auto ctx = NewServerContext(config);
    EXPECT_TRUE(ctx) << ctx.error().message();
    // A default Outcome has ok == false, so the caller's check fails as well instead of using a
    // missing context.
    if (!ctx) return {};
    asio::io_context io;
    // Port 0 lets the system pick a free one, which the client reads back from the acceptor. The
    // constructor already listens, so the client may connect before the thread reaches accept.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Outcome out;
    // The thread writes to `out` through a reference. The calling thread must not read it before
    // the join.
    std::thread server([&] {
      tcp::socket s(io);
      acceptor.accept(s);
      const timeval limit{10, 0};  // a broken test fails instead of hanging
      setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ssl::stream<tcp::socket> stream(std::move(s), *ctx.value());
      boost::system::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) {
        out.serverError = ec.message();
        return;
      }
      out.protocol = SSL_get_version(stream.native_handle());
      out.cipher = SSL_get_cipher_name(stream.native_handle());
      asio::write(stream, asio::buffer(std::string("ok")), ec);
      stream.shutdown(ec);
    });

    ssl::context cctx(ssl::context::tls_client);
    // 0 leaves that end of the range to the library.
    SSL_CTX_set_min_proto_version(cctx.native_handle(), client.minVersion);
    SSL_CTX_set_max_proto_version(cctx.native_handle(), client.maxVersion);
    cctx.load_verify_file(dir_->File("ca.crt"));
    cctx.set_verify_mode(ssl::verify_peer);
    if (!client.cert.empty()) {
      cctx.use_certificate_chain_file(dir_->File(client.cert + ".crt"));
      cctx.use_private_key_file(dir_->File(client.cert + ".key"), ssl::context::pem);
    }
    if (!client.ciphers.empty()) SSL_CTX_set_cipher_list(cctx.native_handle(), client.ciphers.c_str());
    if (!client.groups.empty()) SSL_CTX_set1_groups_list(cctx.native_handle(), client.groups.c_str());
    std::string answer;
    {
      // The block closes the client's socket before server.join(). The server's shutdown waits for
      // the client's side to end, so with the socket still open the join could wait with it.
      ssl::stream<tcp::socket> stream(io, cctx);
      // The server's certificate must name "localhost" besides leading to the CA.
      stream.set_verify_callback(ssl::host_name_verification("localhost"));
      boost::system::error_code ec;
      stream.lowest_layer().connect(acceptor.local_endpoint(), ec);
      const timeval limit{10, 0};
      setsockopt(stream.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (!ec) stream.handshake(ssl::stream_base::client, ec);
      if (!ec) {
        char buf[2];
        // Under TLS 1.3 the client's handshake can succeed before the server has judged the
        // client's certificate. A refusal then shows only when the client reads.
        asio::read(stream, asio::buffer(buf), ec);
        if (!ec) answer.assign(buf, 2);
      }
    }
    server.join();
    // Both ends must agree: no error on the server, and the two bytes arrived at the client.
    out.ok = out.serverError.empty() && answer == "ok";
    return out;
  }

  static testing::CertDir* dir_;
};
testing::CertDir* TLSTest::dir_ = nullptr;

TEST_F(TLSTest, DefaultsServeTLS13) {
  // Neither side sets a limit, so the highest version both support is chosen.
  auto out = Handshake(Server(), {});
  EXPECT_TRUE(out.ok) << out.serverError;
  EXPECT_EQ(out.protocol, "TLSv1.3");
}

TEST_F(TLSTest, Versions) {
  struct Case {
    // Without a value the minimum stays at the configuration's default, and the maximum is open.
    std::optional<TLSVersion> serverMin, serverMax;
    int clientMin, clientMax;
    bool ok;
    std::string protocol;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, TLS1_2_VERSION, TLS1_2_VERSION, true, "TLSv1.2"},
      {std::nullopt, std::nullopt, TLS1_1_VERSION, TLS1_1_VERSION, false, ""},  // the default minimum is TLS 1.2
      {TLSVersion::TLS13, std::nullopt, TLS1_2_VERSION, TLS1_2_VERSION, false, ""},
      {TLSVersion::TLS13, std::nullopt, 0, 0, true, "TLSv1.3"},
      {TLSVersion::TLS12, TLSVersion::TLS12, 0, 0, true, "TLSv1.2"},
      {TLSVersion::TLS12, TLSVersion::TLS12, TLS1_3_VERSION, 0, false, ""},
  };
  for (const auto& c : cases) {
    auto config = Server();
    if (c.serverMin) config.minVersion = *c.serverMin;
    config.maxVersion = c.serverMax;
    Client client;
    client.minVersion = c.clientMin;
    client.maxVersion = c.clientMax;
    auto out = Handshake(config, client);
    EXPECT_EQ(out.ok, c.ok) << "server " << (c.serverMin ? Name(*c.serverMin) : "-") << "-"
                            << (c.serverMax ? Name(*c.serverMax) : "-") << ", client " << c.clientMin << "-"
                            << c.clientMax << ": " << out.serverError;
    // A refused handshake leaves the protocol empty, so there is nothing to compare.
    if (c.ok) {
      EXPECT_EQ(out.protocol, c.protocol);
    }
  }
}

TEST_F(TLSTest, ClientCertificates) {
  struct Case {
    ClientAuth auth;
    std::vector<std::string> sans;
    std::string clientCert;
    bool ok;
  };
  using A = ClientAuth;
  const Case cases[] = {
      {A::NoClientCert, {}, "", true},
      {A::NoClientCert, {}, "stranger", true},
      {A::RequestClientCert, {}, "", true},
      {A::RequestClientCert, {}, "stranger", true},
      {A::RequireAnyClientCert, {}, "", false},
      {A::RequireAnyClientCert, {}, "stranger", true},
      {A::VerifyClientCertIfGiven, {}, "", true},
      {A::VerifyClientCertIfGiven, {}, "good", true},
      {A::VerifyClientCertIfGiven, {}, "stranger", false},
      {A::RequireAndVerifyClientCert, {}, "", false},
      {A::RequireAndVerifyClientCert, {}, "good", true},
      {A::RequireAndVerifyClientCert, {}, "stranger", false},
      {A::RequireAndVerifyClientCert, {"prometheus.test"}, "good", true},
      {A::RequireAndVerifyClientCert, {"other.test", "127.0.0.5"}, "good", false},
      {A::RequireAndVerifyClientCert, {"other.test", "127.0.0.5"}, "ipclient", true},
      {A::RequireAndVerifyClientCert, {"prometheus.test"}, "stranger", false},
      {A::VerifyClientCertIfGiven, {"prometheus.test"}, "ipclient", false},
  };
  for (const auto& c : cases) {
    auto config = Server();
    config.clientAuth = c.auth;
    // Only the two verifying policies need a CA to check against; the others run without one.
    if (c.auth == A::VerifyClientCertIfGiven || c.auth == A::RequireAndVerifyClientCert) {
      config.clientCAFile = dir_->File("ca.crt");
    }
    config.clientAllowedSANs = c.sans;
    // Both protocol versions: TLS 1.3 checks the client's certificate after
    // the client has finished its part.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      Client client;
      client.cert = c.clientCert;
      // Equal limits pin the connection to one version.
      client.minVersion = client.maxVersion = version;
      auto out = Handshake(config, client);
      EXPECT_EQ(out.ok, c.ok) << Name(c.auth) << " with client certificate \"" << c.clientCert << "\", "
                              << c.sans.size() << " SANs, version " << version << ": " << out.serverError;
    }
  }
}

TEST_F(TLSTest, CipherSuitesAndCurves) {
  auto config = Server();
  // The suite below belongs to TLS 1.2; with TLS 1.3 negotiated, the choice would come from the
  // other list. Its ECDSA part fits the server's key, which MakeCert makes as EC by default.
  config.maxVersion = TLSVersion::TLS12;
  config.cipherSuites = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"};
  config.curvePreferences = {"CurveP384"};
  Client client;
  auto out = Handshake(config, client);
  EXPECT_TRUE(out.ok) << out.serverError;
  EXPECT_EQ(out.cipher, "ECDHE-ECDSA-AES256-GCM-SHA384");

  // A suite the server does not have: with nothing in common the handshake fails. The next case
  // does the same with curves, P-256 against the server's P-384, and the last one adds P-384 and
  // succeeds.
  client.ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256";
  EXPECT_FALSE(Handshake(config, client).ok);
  client.ciphers = "";
  client.groups = "P-256";
  EXPECT_FALSE(Handshake(config, client).ok);
  client.groups = "P-384:P-256";
  EXPECT_TRUE(Handshake(config, client).ok);
}

TEST_F(TLSTest, BadFiles) {
  testing::CertDir d;
  ASSERT_FALSE(d.MakeCA("ca"));
  ASSERT_FALSE(d.MakeCert("a", "ca", "a", {}));
  ASSERT_FALSE(d.MakeCert("b", "ca", "b", {}));
  // Readable but without any PEM block; it stands in turn for the certificate, the key and the CA
  // file.
  d.Write("junk", "not a certificate\n");
  struct Case {
    std::string cert, key, ca;
    std::string want;
  };
  // The first row expects the whole message. The others stop after the file name, since the rest
  // is OpenSSL's wording. a.crt given as the key is valid PEM that holds no private key.
  const Case cases[] = {
      {"a.crt", "b.key", "", "tls_server_config.key_file: \"" + d.File("b.key") +
                                 "\": does not match the certificate in \"" + d.File("a.crt") + "\""},
      {"junk", "a.key", "", "tls_server_config.cert_file: \"" + d.File("junk") + "\": "},
      {"a.crt", "junk", "", "tls_server_config.key_file: \"" + d.File("junk") + "\": "},
      {"a.crt", "a.crt", "", "tls_server_config.key_file: \"" + d.File("a.crt") + "\": "},
      {"a.crt", "a.key", "junk", "tls_server_config.client_ca_file: \"" + d.File("junk") + "\": "},
  };
  for (const auto& c : cases) {
    TLSServerConfig config;
    config.certFile = d.File(c.cert);
    config.keyFile = d.File(c.key);
    // With no CA named, the client policy stays at its default, so only the certificate and key
    // can fail.
    if (!c.ca.empty()) {
      config.clientAuth = ClientAuth::RequireAndVerifyClientCert;
      config.clientCAFile = d.File(c.ca);
    }
    auto ctx = NewServerContext(config);
    ASSERT_FALSE(ctx) << c.cert << " " << c.key << " " << c.ca;
    // rfind from position 0 can match only at the start, so this asks whether the message begins
    // with `want`.
    EXPECT_EQ(ctx.error().message().rfind(c.want, 0), 0u) << ctx.error().message();
  }
}

TEST_F(TLSTest, CertificateInfo) {
  auto info = ReadCertificate(dir_->File("server.crt"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->subject, "CN=localhost");
  EXPECT_FALSE(info->serial.empty());
  // No character outside the set is found, so the serial is upper-case hexadecimal with no prefix.
  EXPECT_EQ(info->serial.find_first_not_of("0123456789ABCDEF"), std::string::npos) << info->serial;
  // Made for 20 days a moment ago.
  const int64_t now = std::time(nullptr);
  // The certificate was made at or before `now`, so its expiry is at most now + 1728000 s. The
  // lower bound allows an hour for the suite to get here.
  EXPECT_GT(info->notAfter, now + 20 * 86400 - 3600);
  EXPECT_LE(info->notAfter, now + 20 * 86400);
  // A missing file gives an error, not an empty CertificateInfo.
  EXPECT_FALSE(ReadCertificate(dir_->File("nothing.crt")));
}

}  // namespace
}  // namespace quorle::webconfig
