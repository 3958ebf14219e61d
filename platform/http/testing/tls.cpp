/*
 * Builds a TLS server context in memory around a throwaway key and certificate. The one function
 * makes the key, fills in an X.509 certificate, signs it with that same key and loads both into an
 * Asio context. The small deleters free the OpenSSL objects on the early error returns too.
 * Signing comes after all fields are set, because the signature covers them.
 */
#include "platform/http/testing/tls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

namespace quorle::http::testing {
namespace {

struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeCert {
  void operator()(X509* c) const { X509_free(c); }
};
struct FreeExt {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

}  // namespace

errors::Result<std::shared_ptr<boost::asio::ssl::context>> NewServerTLS() {
  std::unique_ptr<EVP_PKEY, FreeKey> key(EVP_EC_gen("P-256"));
  if (!key) return errors::Error::New("tls: key generation failed");
  std::unique_ptr<X509, FreeCert> cert(X509_new());
  if (!cert) return errors::Error::New("tls: X509_new failed");
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extension added
  // below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting a minute in the past keeps the certificate valid for a peer whose clock runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::unique_ptr<X509_EXTENSION, FreeExt> san(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"));
  // X509_add_ext stores a copy, so san still owns its extension and frees it.
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) return errors::Error::New("tls: SAN failed");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return errors::Error::New("tls: signing failed");

  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1);
  SSL_CTX* raw = ctx->native_handle();
  // The context takes its own references, so key and cert may be released on return. With the
  // certificate loaded first, loading the key also checks that the two match.
  if (SSL_CTX_use_certificate(raw, cert.get()) != 1 || SSL_CTX_use_PrivateKey(raw, key.get()) != 1) {
    return errors::Error::New("tls: the context refused the certificate or key");
  }
  return ctx;
}

}  // namespace quorle::http::testing
