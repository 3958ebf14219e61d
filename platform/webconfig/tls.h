// The TLS side of the web configuration: the OpenSSL server context a
// configuration describes, and what the serving certificate says of itself.
//
// The context carries everything a handshake needs: the certificate chain
// and key, the protocol versions, cipher suites and curves, and the
// client-certificate policy, including the check of client_allowed_sans in
// its verify callback. A server only handshakes with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/webconfig/webconfig.h"

namespace boost::asio::ssl {
class context;
}

namespace quorle::webconfig {

// A fresh server context for `c`. Errors name the key and file at fault:
// `tls_server_config.key_file: "/etc/x.key": key values mismatch`.
errors::Result<std::shared_ptr<boost::asio::ssl::context>> NewServerContext(const TLSServerConfig& c);

// The serving certificate (the first in cert_file) as monitoring shows it.
struct CertificateInfo {
  int64_t notAfter = 0;  // its expiry, Unix seconds
  std::string subject;   // RFC 2253 form: "CN=host.example.net,O=Example"
  std::string serial;    // upper-case hexadecimal: "1A2B"
};
errors::Result<CertificateInfo> ReadCertificate(const std::string& certFile);

// Whether a client certificate's subject alternative names (DNS names,
// e-mail addresses, URIs, IP addresses in their usual text form) include
// one of `allowed`, compared exactly. Used by the verify callback; public
// for its tests.
bool HasAllowedSAN(const void* x509, const std::vector<std::string>& allowed);

}  // namespace quorle::webconfig
