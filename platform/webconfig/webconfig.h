// The web configuration file: TLS for the HTTP server, client certificates,
// extra response headers and basic-authentication users, in the YAML layout
// Prometheus exporters share:
//
//   tls_server_config:
//     cert_file: /etc/x/server.crt
//     key_file: /etc/x/server.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: /etc/x/ca.crt
//     client_allowed_sans: [prometheus.example.net]
//     min_version: TLS12
//   http_server_config:
//     headers: {Strict-Transport-Security: max-age=31536000}
//   basic_auth_users:
//     prometheus: $2y$10$...
//
// Parse and Load check everything a server needs before it can rely on it:
// every key is known, every value valid, every referenced file readable and
// the certificate matches its key (when the TLS context is made of it, see
// tls.h; `Live` in live.h does all of it and keeps it current). Errors name the file and the key or path at fault:
// `web config "/etc/x.yml": tls_server_config.min_version: unknown version "TLS9" ...`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace quorle::webconfig {

// Who must show a client certificate, and whether it is checked against the
// client CA (the names the file uses).
enum class ClientAuth {
  NoClientCert,                // none asked for
  RequestClientCert,           // asked for, not required, not verified
  RequireAnyClientCert,        // required, not verified
  VerifyClientCertIfGiven,     // not required; verified when given
  RequireAndVerifyClientCert,  // required and verified
};

enum class TLSVersion { TLS10, TLS11, TLS12, TLS13 };

struct TLSServerConfig {
  std::string certFile;
  std::string keyFile;
  ClientAuth clientAuth = ClientAuth::NoClientCert;
  std::string clientCAFile;                     // empty: none
  std::vector<std::string> clientAllowedSANs;   // empty: any verified client
  TLSVersion minVersion = TLSVersion::TLS12;
  std::optional<TLSVersion> maxVersion;         // unset: the newest the library has
  // As written in the file (TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256), in order;
  // empty: the library's defaults.
  std::vector<std::string> cipherSuites;
  std::vector<std::string> curvePreferences;    // CurveP256, CurveP384, CurveP521, X25519
  bool preferServerCipherSuites = true;
};

struct Config {
  std::string path;                  // the file it came from
  std::optional<TLSServerConfig> tls;  // unset: plain HTTP
  // http_server_config.headers, by their canonical names, in file order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> users;  // basic_auth_users: user -> bcrypt hash
  // The files the configuration reads (certificate, key, client CA), for
  // noticing their change.
  std::vector<std::string> Files() const;
};

// The configuration in `text`, read from `path` (named in errors only).
// Checks syntax and values, not the files it names.
errors::Result<Config> Parse(std::string_view text, const std::string& path);

// Reads and parses `path`, then checks that the files it names can be
// read. (Whether they hold what they should shows when the TLS context is
// made of them: NewServerContext in tls.h.)
errors::Result<Config> Load(const std::string& path);

// The file's name of a version or client-auth type ("TLS12").
std::string_view Name(TLSVersion v);
std::string_view Name(ClientAuth a);

// The OpenSSL name of a cipher suite as the file names it
// (TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 -> ECDHE-RSA-AES128-GCM-SHA256;
// the TLS 1.3 suites keep their names), and whether it is a TLS 1.3 suite;
// nullopt for a name not offered.
struct CipherName {
  std::string openssl;
  bool tls13 = false;
};
std::optional<CipherName> OpenSSLCipher(std::string_view name);
// The OpenSSL group name of a curve as the file names it (CurveP256 -> P-256).
std::optional<std::string> OpenSSLCurve(std::string_view name);

// Whether `hash` is a bcrypt hash as htpasswd -B or mkpasswd -m bcrypt make
// it: "$2a$", "$2b$" or "$2y$", a two-digit cost 04-31, "$", 53 characters of
// bcrypt's base-64 alphabet.
bool IsBcryptHash(std::string_view hash);

}  // namespace quorle::webconfig
