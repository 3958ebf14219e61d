// The OpenSSL server context of a web configuration (see tls.h).
#include "platform/webconfig/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <ctime>

namespace quorle::webconfig {

namespace {

// The text of OpenSSL's most recent error, its queue emptied.
std::string sslError(const std::string& fallback) {
  // ERR_get_error takes the oldest entry first, so the last one taken is the newest. The queue
  // belongs to the thread; an entry left in it would be blamed on some later, unrelated failure.
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return fallback;
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : fallback;
}

errors::Error keyError(std::string_view key, const std::string& file, const std::string& why) {
  return errors::Error::New("tls_server_config." + std::string(key) + ": \"" + file + "\": " + why);
}

// The final return covers a value outside the enumerators, which a cast could produce.
int protocol(TLSVersion v) {
  switch (v) {
    case TLSVersion::TLS10: return TLS1_VERSION;
    case TLSVersion::TLS11: return TLS1_1_VERSION;
    case TLSVersion::TLS12: return TLS1_2_VERSION;
    case TLSVersion::TLS13: return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

// Built from pointer and length because an ASN.1 string may hold zero bytes. A name "a.test",
// zero, "x" stays whole here and so does not compare equal to "a.test".
std::string asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// These deleters let unique_ptr release OpenSSL's objects on every return path, each with the free
// function that belongs to its type.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CharFree {
  void operator()(char* p) const { OPENSSL_free(p); }
};

}  // namespace

// The pointer must be an X509; void keeps OpenSSL's headers out of tls.h. Each name is turned into
// text and compared with the list, and the first match ends the search.
bool HasAllowedSAN(const void* x509, const std::vector<std::string>& allowed) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(static_cast<const X509*>(x509), NID_subject_alt_name, nullptr, nullptr)));
  // Null when the certificate has no such extension or it cannot be parsed: no names, so no match.
  if (!names) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    std::string text;
    switch (n->type) {
      case GEN_DNS: text = asn1Text(n->d.dNSName); break;
      case GEN_EMAIL: text = asn1Text(n->d.rfc822Name); break;
      case GEN_URI: text = asn1Text(n->d.uniformResourceIdentifier); break;
      case GEN_IPADD: {
        const int len = ASN1_STRING_length(n->d.iPAddress);
        char buf[INET6_ADDRSTRLEN] = {};
        if ((len == 4 || len == 16) &&
            inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), buf, sizeof buf)) {
          text = buf;
        }
        break;
      }
      default: continue;
    }
    for (const auto& a : allowed) {
      // Without the test for empty text, an empty entry in `allowed` would match a name that has
      // none.
      if (!text.empty() && a == text) return true;
    }
  }
  return false;
}

// Builds the context step by step and returns at the first error, so a caller gets a complete
// context or none. The certificate is loaded before the key because the key is checked against it.
errors::Result<std::shared_ptr<boost::asio::ssl::context>> NewServerContext(const TLSServerConfig& c) {
  namespace ssl = boost::asio::ssl;
  // Old entries in the queue would otherwise turn up in the messages sslError builds below.
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();
  // No compression (CRIME), no renegotiation (a client's way to make the
  // server work again and again on one connection).
  SSL_CTX_set_options(h, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_SINGLE_ECDH_USE);
  if (c.preferServerCipherSuites) SSL_CTX_set_options(h, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_min_proto_version(h, protocol(c.minVersion));
  // 0 means no upper limit of its own: the highest version the library supports.
  SSL_CTX_set_max_proto_version(h, c.maxVersion ? protocol(*c.maxVersion) : 0);

  boost::system::error_code ec;
  ctx->use_certificate_chain_file(c.certFile, ec);
  if (ec) return keyError("cert_file", c.certFile, "no PEM certificate in it (" + sslError(ec.message()) + ")");
  ctx->use_private_key_file(c.keyFile, ssl::context::pem, ec);
  // Asio's error code is OpenSSL's.
  const auto code = static_cast<unsigned long>(ec.value());
  // A mismatch shows in two ways. A key of the certificate's type is refused while loading, with
  // X509_R_KEY_VALUES_MISMATCH. A key of another type, such as RSA beside an EC certificate, can
  // load without error, and only the explicit check finds it. Both give the same message.
  if ((ec && ec.category() == boost::asio::error::get_ssl_category() && ERR_GET_LIB(code) == ERR_LIB_X509 &&
       ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) ||
      (!ec && SSL_CTX_check_private_key(h) != 1)) {
    ERR_clear_error();
    return keyError("key_file", c.keyFile, "does not match the certificate in \"" + c.certFile + "\"");
  }
  if (ec) return keyError("key_file", c.keyFile, "no PEM private key in it (" + sslError(ec.message()) + ")");

  // OpenSSL keeps the TLS 1.3 suites in a list apart from the older ones, so the configured names
  // are sorted into two, each in the configured order.
  std::string tls12;
  std::string tls13;
  for (const auto& suite : c.cipherSuites) {
    auto name = OpenSSLCipher(suite);
    if (!name) return errors::Error::New("tls_server_config.cipher_suites: unknown cipher suite \"" + suite + "\"");
    std::string& list = name->tls13 ? tls13 : tls12;
    list += (list.empty() ? "" : ":") + name->openssl;
  }
  // An empty list is not passed on, which leaves OpenSSL's defaults for those versions.
  if (!tls12.empty() && SSL_CTX_set_cipher_list(h, tls12.c_str()) != 1) {
    return errors::Error::New("tls_server_config.cipher_suites: " + sslError("no usable cipher suite"));
  }
  if (!tls13.empty() && SSL_CTX_set_ciphersuites(h, tls13.c_str()) != 1) {
    return errors::Error::New("tls_server_config.cipher_suites: " + sslError("no usable cipher suite"));
  }
  std::string groups;
  for (const auto& curve : c.curvePreferences) {
    auto name = OpenSSLCurve(curve);
    if (!name) return errors::Error::New("tls_server_config.curve_preferences: unknown curve \"" + curve + "\"");
    groups += (groups.empty() ? "" : ":") + *name;
  }
  if (!groups.empty() && SSL_CTX_set1_groups_list(h, groups.c_str()) != 1) {
    return errors::Error::New("tls_server_config.curve_preferences: " + sslError("no usable curve"));
  }

  // Sessions resumed with a client certificate must come from this
  // configuration's policy.
  static const unsigned char kSessionContext[] = "quorle-webconfig";
  // sizeof counts the closing zero, hence the minus 1: 16 bytes, within OpenSSL's limit of 32.
  // With client certificates requested, OpenSSL refuses to resume a session if no context is set.
  SSL_CTX_set_session_id_context(h, kSessionContext, sizeof kSessionContext - 1);

  if (!c.clientCAFile.empty()) {
    if (SSL_CTX_load_verify_locations(h, c.clientCAFile.c_str(), nullptr) != 1) {
      return keyError("client_ca_file", c.clientCAFile, sslError("no certificate in it"));
    }
    // The CAs a client is told it may present a certificate of.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(c.clientCAFile.c_str());
    if (!names) return keyError("client_ca_file", c.clientCAFile, sslError("no certificate in it"));
    // The context takes ownership of the list, so it must not be freed here.
    SSL_CTX_set_client_CA_list(h, names);
  }

  // `mode` says whether a client is asked for a certificate and whether it may decline; `verify`
  // says whether the one it sends is judged. A client that sends none never reaches the callback,
  // which is how VerifyClientCertIfGiven lets it in.
  int mode = SSL_VERIFY_NONE;
  bool verify = false;
  switch (c.clientAuth) {
    case ClientAuth::NoClientCert: break;
    case ClientAuth::RequestClientCert: mode = SSL_VERIFY_PEER; break;
    case ClientAuth::RequireAnyClientCert: mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT; break;
    case ClientAuth::VerifyClientCertIfGiven: mode = SSL_VERIFY_PEER; verify = true; break;
    case ClientAuth::RequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      verify = true;
      break;
  }
  ctx->set_verify_mode(mode);
  if (mode != SSL_VERIFY_NONE) {
    // Requested or required but not verified: any certificate passes.
    // Verified: the chain must lead to client_ca_file, and the client's own
    // certificate must name one of client_allowed_sans when there are some.
    ctx->set_verify_callback([verify, sans = c.clientAllowedSANs](bool preverified, ssl::verify_context& vc) {
      if (!verify) return true;
      if (!preverified) return false;
      X509_STORE_CTX* store = vc.native_handle();
      // Depth 0 is the client's own certificate. The CAs above it only need to pass the chain
      // check.
      if (X509_STORE_CTX_get_error_depth(store) != 0 || sans.empty()) return true;
      if (HasAllowedSAN(X509_STORE_CTX_get_current_cert(store), sans)) return true;
      // Gives the refusal a reason; the chain itself was fine, so no error would be set otherwise.
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return false;
    });
  }
  return ctx;
}

errors::Result<CertificateInfo> ReadCertificate(const std::string& certFile) {
  const auto fail = [&](const std::string& why) { return keyError("cert_file", certFile, why); };
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(certFile.c_str(), "r"));
  if (!bio) return fail(sslError("cannot open"));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail(sslError("no certificate in it"));
  CertificateInfo info;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return fail("unreadable expiry time");
  // The certificate's time is in UTC; mktime would read it as local time and shift the expiry by
  // the zone's offset.
  info.notAfter = timegm(&tm);
  std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
  if (mem && X509_NAME_print_ex(mem.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    // Points into the BIO's own buffer, which has no closing zero, so the text is copied by length
    // while the BIO is alive. If printing fails, the subject stays empty and the rest is still
    // returned.
    const long len = BIO_get_mem_data(mem.get(), &data);
    if (len > 0) info.subject.assign(data, static_cast<size_t>(len));
  }
  // A serial may be up to 20 bytes long, too large for a 64-bit integer, so it goes through a
  // BIGNUM to its hexadecimal text.
  std::unique_ptr<BIGNUM, BNFree> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  if (bn) {
    std::unique_ptr<char, CharFree> hex(BN_bn2hex(bn.get()));
    if (hex) info.serial = hex.get();
  }
  ERR_clear_error();
  return info;
}

}  // namespace quorle::webconfig
