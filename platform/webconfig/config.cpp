// Parsing and checking of the web configuration file (see webconfig.h).
#include <strings.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/webconfig/webconfig.h"

namespace quorle::webconfig {

namespace {

// An error in the file, at a key: `web config "<path>": <key>: <what>`,
// with the line where yaml-cpp knows it.
struct Failure {
  // The dotted path of the key, such as "tls_server_config.min_version"; empty when the error
  // concerns the whole file, and then left out of the message.
  std::string key;
  std::string what;
  int line = -1;  // 0-based, as yaml-cpp counts; -1: unknown
};

errors::Error fileError(const std::string& path, const Failure& f) {
  std::string text = "web config \"" + path + "\": ";
  if (f.line >= 0) text += "line " + std::to_string(f.line + 1) + ": ";
  if (!f.key.empty()) text += f.key + ": ";
  return errors::Error::New(text + f.what);
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

Failure at(const YAML::Node& n, std::string key, std::string what) {
  return Failure{std::move(key), std::move(what), n.Mark().line};
}

// The mapping's keys must all be in `known`; the first that is not fails.
std::optional<Failure> onlyKnown(const YAML::Node& map, const std::string& where,
                                 std::initializer_list<std::string_view> known) {
  // Goes through the keys in the order the iteration gives and stops at the first stranger, so a
  // misspelled key is an error and not a setting quietly lost. At the root, where is empty and the
  // key stands alone.
  for (const auto& kv : map) {
    const std::string key = kv.first.Scalar();
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      std::string list;
      for (auto k : known) list += (list.empty() ? "" : ", ") + std::string(k);
      return at(kv.first, where.empty() ? key : where + "." + key, "unknown key (known: " + list + ")");
    }
  }
  return std::nullopt;
}

std::optional<Failure> scalar(const YAML::Node& n, const std::string& key, std::string* out) {
  // A key with nothing after it is null in YAML, not a scalar, and is refused here; an explicit ""
  // passes as the empty string. Numbers are taken as their text.
  if (!n.IsScalar()) return at(n, key, "must be a string");
  *out = n.Scalar();
  return std::nullopt;
}

// Takes the exact words true and false. Other YAML spellings such as yes, on or True are errors,
// and so is anything but a scalar, which counts as "" here.
std::optional<Failure> boolean(const YAML::Node& n, const std::string& key, bool* out) {
  const std::string v = n.IsScalar() ? n.Scalar() : "";
  if (v == "true") {
    *out = true;
  } else if (v == "false") {
    *out = false;
  } else {
    return at(n, key, "must be true or false");
  }
  return std::nullopt;
}

// A key without a value leaves the list as it was. On a bad item, those before it are already in
// out, so a caller has to drop the result on failure, as parseTLS does.
std::optional<Failure> strings(const YAML::Node& n, const std::string& key, std::vector<std::string>* out) {
  if (n.IsNull()) return std::nullopt;
  if (!n.IsSequence()) return at(n, key, "must be a list of strings");
  for (const auto& item : n) {
    if (!item.IsScalar()) return at(item, key, "must be a list of strings");
    out->push_back(item.Scalar());
  }
  return std::nullopt;
}

// Compares with what Name returns, so reading and printing share one spelling. A new version needs
// an entry in this list as well as in Name, or the file cannot choose it.
std::optional<TLSVersion> versionNamed(std::string_view s) {
  for (auto v : {TLSVersion::TLS10, TLSVersion::TLS11, TLSVersion::TLS12, TLSVersion::TLS13}) {
    if (Name(v) == s) return v;
  }
  return std::nullopt;
}

std::optional<ClientAuth> clientAuthNamed(std::string_view s) {
  for (auto a : {ClientAuth::NoClientCert, ClientAuth::RequestClientCert, ClientAuth::RequireAnyClientCert,
                 ClientAuth::VerifyClientCertIfGiven, ClientAuth::RequireAndVerifyClientCert}) {
    if (Name(a) == s) return a;
  }
  return std::nullopt;
}

// The two types that check a client's certificate against the CA file. The rules at the end of
// parseTLS hang on this: such a type needs the CA file, and the CA file and the allowed names need
// such a type.
bool verifies(ClientAuth a) {
  return a == ClientAuth::VerifyClientCertIfGiven || a == ClientAuth::RequireAndVerifyClientCert;
}

// Fills a local configuration and moves it to out after the last check, so out stays empty on a
// failure and also when the section turns out to leave TLS off.
std::optional<Failure> parseTLS(const YAML::Node& n, std::optional<TLSServerConfig>* out) {
  const std::string where = "tls_server_config";
  if (n.IsNull()) return std::nullopt;
  if (!n.IsMap()) return at(n, where, "must be a mapping");
  if (auto f = onlyKnown(n, where,
                         {"cert_file", "key_file", "client_auth_type", "client_ca_file", "client_allowed_sans",
                          "min_version", "max_version", "cipher_suites", "curve_preferences",
                          "prefer_server_cipher_suites"})) {
    return f;
  }
  TLSServerConfig c;
  for (const auto& kv : n) {
    const std::string name = kv.first.Scalar();
    const std::string key = where + "." + name;
    const YAML::Node& v = kv.second;
    // Each branch leaves its failure here, and the test at the end of the loop returns it, so the
    // first bad key in the file is the one reported.
    std::optional<Failure> f;
    std::string s;
    if (name == "cert_file") {
      f = scalar(v, key, &c.certFile);
    } else if (name == "key_file") {
      f = scalar(v, key, &c.keyFile);
    } else if (name == "client_ca_file") {
      f = scalar(v, key, &c.clientCAFile);
    } else if (name == "client_auth_type") {
      // Assigns and tests at once: the name is looked up just when the value was read as a string,
      // so a wrong kind of value keeps its own message.
      if (!(f = scalar(v, key, &s))) {
        auto a = clientAuthNamed(s);
        if (!a) {
          f = at(v, key,
                 "unknown type " + quoted(s) +
                     " (NoClientCert, RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven, "
                     "RequireAndVerifyClientCert)");
        } else {
          c.clientAuth = *a;
        }
      }
    } else if (name == "min_version" || name == "max_version") {
      if (!(f = scalar(v, key, &s))) {
        auto ver = versionNamed(s);
        if (!ver) {
          f = at(v, key, "unknown version " + quoted(s) + " (TLS10, TLS11, TLS12, TLS13)");
        } else if (name == "min_version") {
          c.minVersion = *ver;
        } else {
          c.maxVersion = *ver;
        }
      }
    } else if (name == "client_allowed_sans") {
      f = strings(v, key, &c.clientAllowedSANs);
    } else if (name == "cipher_suites") {
      if (!(f = strings(v, key, &c.cipherSuites))) {
        for (const auto& suite : c.cipherSuites) {
          // Checks that the name can be translated, but the list keeps the file's spelling. A bad
          // name thus fails while the file is read, with its key and line.
          if (!OpenSSLCipher(suite)) {
            f = at(v, key, "unknown or insecure cipher suite " + quoted(suite));
            break;
          }
        }
      }
    } else if (name == "curve_preferences") {
      if (!(f = strings(v, key, &c.curvePreferences))) {
        for (const auto& curve : c.curvePreferences) {
          if (!OpenSSLCurve(curve)) {
            f = at(v, key, "unknown curve " + quoted(curve) + " (CurveP256, CurveP384, CurveP521, X25519)");
            break;
          }
        }
      }
    } else if (name == "prefer_server_cipher_suites") {
      f = boolean(v, key, &c.preferServerCipherSuites);
    }
    if (f) return f;
  }

  // The rules from here on concern several keys together and can fail on an absent one, so they
  // report the section's position. They run after the loop because the keys may come in any order.
  const int line = n.Mark().line;
  // Neither file: the section is there but TLS is off (files written for
  // other exporters leave them empty so).
  if (c.certFile.empty() && c.keyFile.empty()) {
    // Client certificate settings without a server certificate would have no effect, and the
    // server would answer in plain HTTP to everyone. That is refused; other settings, such as
    // min_version, are dropped with the section.
    if (c.clientAuth != ClientAuth::NoClientCert || !c.clientCAFile.empty() || !c.clientAllowedSANs.empty()) {
      return Failure{where + ".cert_file", "client certificates need TLS: set cert_file and key_file", line};
    }
    return std::nullopt;
  }
  // At least one of the two files is set by now, so these two lines catch the half-filled pair.
  if (c.certFile.empty()) return Failure{where + ".cert_file", "missing: key_file is set without it", line};
  if (c.keyFile.empty()) return Failure{where + ".key_file", "missing: cert_file is set without it", line};
  // Relies on the enumerators rising with the version. With max_version TLS11 and min_version
  // TLS12 the message reads "TLS11 is below min_version TLS12". If the file gives no min_version,
  // the default takes part in the comparison.
  if (c.maxVersion && *c.maxVersion < c.minVersion) {
    return Failure{where + ".max_version",
                   std::string(Name(*c.maxVersion)) + " is below min_version " + std::string(Name(c.minVersion)),
                   line};
  }
  if (verifies(c.clientAuth) && c.clientCAFile.empty()) {
    return Failure{where + ".client_ca_file",
                   "missing: client_auth_type " + std::string(Name(c.clientAuth)) +
                       " verifies client certificates against it",
                   line};
  }
  if (!c.clientCAFile.empty() && !verifies(c.clientAuth)) {
    return Failure{where + ".client_auth_type",
                   std::string(Name(c.clientAuth)) +
                       " never checks client certificates against client_ca_file: use RequireAndVerifyClientCert "
                       "(or VerifyClientCertIfGiven)",
                   line};
  }
  if (!c.clientAllowedSANs.empty() && !verifies(c.clientAuth)) {
    return Failure{where + ".client_allowed_sans",
                   "needs client_auth_type RequireAndVerifyClientCert (or VerifyClientCertIfGiven)", line};
  }
  *out = std::move(c);
  return std::nullopt;
}

// The response headers the file may set, with the values each allows (empty:
// any value that fits in a header line).
struct AllowedHeader {
  // The name in the spelling that is sent; the file may write it in any case.
  std::string_view name;
  std::vector<std::string_view> values;
};
// The table is static, so the pointer parseHTTP takes to one of its entries stays good after the
// loop that finds it.
const std::array<AllowedHeader, 5>& allowedHeaders() {
  static const std::array<AllowedHeader, 5> kAllowed = {{
      {"Content-Security-Policy", {}},
      {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-Content-Type-Options", {"nosniff"}},
      {"X-XSS-Protection", {}},
      {"Strict-Transport-Security", {}},
  }};
  return kAllowed;
}

std::optional<Failure> parseHTTP(const YAML::Node& n, Config* out) {
  const std::string where = "http_server_config";
  if (n.IsNull()) return std::nullopt;
  if (!n.IsMap()) return at(n, where, "must be a mapping");
  if (auto f = onlyKnown(n, where, {"headers", "http2"})) return f;
  if (n["http2"]) {
    // HTTP/2 is never offered (no ALPN); the key is taken so that files
    // written for other exporters load.
    bool ignored = false;
    if (auto f = boolean(n["http2"], where + ".http2", &ignored)) return f;
  }
  const YAML::Node headers = n["headers"];
  if (!headers || headers.IsNull()) return std::nullopt;
  if (!headers.IsMap()) return at(headers, where + ".headers", "must be a mapping of header names to values");
  std::set<std::string> seen;
  for (const auto& kv : headers) {
    const std::string name = kv.first.Scalar();
    const std::string key = where + ".headers." + name;
    const AllowedHeader* allowed = nullptr;
    for (const auto& h : allowedHeaders()) {
      if (strcasecmp(std::string(h.name).c_str(), name.c_str()) == 0) allowed = &h;
    }
    if (!allowed) {
      return at(kv.first, key,
                "not a header the file may set (Content-Security-Policy, X-Frame-Options, X-Content-Type-Options, "
                "X-XSS-Protection, Strict-Transport-Security)");
    }
    std::string value;
    // The value must be a scalar, so a header name with nothing after it is an error, while ""
    // goes on to the next line and is skipped. Skipping there also keeps a blank X-Frame-Options
    // from failing the list of allowed values.
    if (auto f = scalar(kv.second, key, &value)) return f;
    if (value.empty()) continue;  // blank: not set
    // A line break would end the header and start another one in the response. The cast matters:
    // where char is signed, the bytes of UTF-8 text are negative and would count as control
    // characters without it. Tab is let through.
    if (value.find_first_of("\r\n") != std::string::npos || std::any_of(value.begin(), value.end(), [](char ch) {
          return static_cast<unsigned char>(ch) < 0x20 && ch != '\t';
        })) {
      return at(kv.second, key, "control characters are not allowed in a header value");
    }
    if (!allowed->values.empty()) {
      bool ok = false;
      // Case is ignored, but the value is kept as written: "DENY" matches "deny" and is sent as
      // "DENY".
      for (auto v : allowed->values) ok = ok || strcasecmp(std::string(v).c_str(), value.c_str()) == 0;
      if (!ok) {
        std::string list;
        for (auto v : allowed->values) list += (list.empty() ? "" : ", ") + std::string(v);
        return at(kv.second, key, "invalid value " + quoted(value) + " (" + list + ")");
      }
    }
    // The table's spelling goes into the set, so "x-frame-options" after "X-Frame-Options" is
    // found as the same header.
    if (!seen.insert(std::string(allowed->name)).second) return at(kv.first, key, "set twice");
    out->headers.emplace_back(std::string(allowed->name), value);
  }
  return std::nullopt;
}

std::optional<Failure> parseUsers(const YAML::Node& n, Config* out) {
  const std::string where = "basic_auth_users";
  if (n.IsNull()) return std::nullopt;
  if (!n.IsMap()) return at(n, where, "must be a mapping of user names to bcrypt hashes");
  for (const auto& kv : n) {
    const std::string user = kv.first.Scalar();
    // The user's name, never the hash: a hash must not reach a log.
    const std::string key = where + "." + user;
    if (user.empty()) return at(kv.first, where, "a user name is empty");
    // parseBasic splits at the first colon, so a user "a:b" could not log in: "a:b:secret" would
    // be read as user "a" with password "b:secret".
    if (user.find(':') != std::string::npos) {
      return at(kv.first, key, "a user name cannot contain \":\" (basic authentication splits there)");
    }
    if (!kv.second.IsScalar() || !IsBcryptHash(kv.second.Scalar())) {
      return at(kv.second, key,
                "not a bcrypt hash ($2y$, $2b$ or $2a$; make one with htpasswd -nBC 10 \"\" | tr -d ':\\n' "
                "or mkpasswd -m bcrypt)");
    }
    // emplace leaves an existing entry alone and reports it, so a repeated name becomes an error
    // and does not silently decide which hash counts.
    if (!out->users.emplace(user, kv.second.Scalar()).second) return at(kv.first, key, "set twice");
  }
  return std::nullopt;
}

// Tries to open the file and reads nothing from it, so its content may still be wrong. why is set
// on failure alone.
bool readable(const std::string& path, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = errors::ErrnoText(errno);
    return false;
  }
  return true;
}

}  // namespace

// These are the spellings the file uses, as versionNamed compares with them. Without a default
// label, a compiler that checks switches over enums can point out a version left out here.
std::string_view Name(TLSVersion v) {
  switch (v) {
    case TLSVersion::TLS10: return "TLS10";
    case TLSVersion::TLS11: return "TLS11";
    case TLSVersion::TLS12: return "TLS12";
    case TLSVersion::TLS13: return "TLS13";
  }
  return "";
}

std::string_view Name(ClientAuth a) {
  switch (a) {
    case ClientAuth::NoClientCert: return "NoClientCert";
    case ClientAuth::RequestClientCert: return "RequestClientCert";
    case ClientAuth::RequireAnyClientCert: return "RequireAnyClientCert";
    case ClientAuth::VerifyClientCertIfGiven: return "VerifyClientCertIfGiven";
    case ClientAuth::RequireAndVerifyClientCert: return "RequireAndVerifyClientCert";
  }
  return "";
}

// Translates a suite name from the file to OpenSSL's, matching case exactly; nothing comes back
// for a name in neither table, which parseTLS turns into an error.
std::optional<CipherName> OpenSSLCipher(std::string_view name) {
  // The suites offered up to TLS 1.2 are the forward-secret AEAD and CBC
  // ones with ECDHE; suites without forward secrecy, RC4 and 3DES are
  // refused as insecure.
  static const std::array<std::pair<std::string_view, std::string_view>, 12> kTLS12 = {{
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
      // The short names some files use for the two above.
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
  }};
  static const std::array<std::string_view, 3> kTLS13 = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                                          "TLS_CHACHA20_POLY1305_SHA256"};
  for (const auto& [file, openssl] : kTLS12) {
    if (file == name) return CipherName{std::string(openssl), false};
  }
  for (auto suite : kTLS13) {
    // TLS 1.3 suites have the same name in OpenSSL. The flag keeps them apart from the others
    // because OpenSSL sets the two groups through separate calls.
    if (suite == name) return CipherName{std::string(suite), true};
  }
  return std::nullopt;
}

// The file's curve names and the ones OpenSSL knows them by. A curve added here should also go
// into the list in parseTLS's error message.
std::optional<std::string> OpenSSLCurve(std::string_view name) {
  if (name == "CurveP256") return "P-256";
  if (name == "CurveP384") return "P-384";
  if (name == "CurveP521") return "P-521";
  if (name == "X25519") return "X25519";
  return std::nullopt;
}

// Checks the form alone, not whether any password fits. The length is tested first, which makes
// the fixed positions below valid: the prefix takes 0 to 6, so 7 + 22 + 31 = 60.
bool IsBcryptHash(std::string_view h) {
  // $2y$10$ + 22 characters of salt + 31 of hash.
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (!std::isdigit(static_cast<unsigned char>(h[4])) || !std::isdigit(static_cast<unsigned char>(h[5]))) {
    return false;
  }
  // The digits were checked above, so "10" gives 1 * 10 + 0 = 10. bcrypt defines costs 4 to 31,
  // each step doubling the work, so "03" and "32" are refused.
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  // The 53 characters of salt and hash come from bcrypt's own base64 alphabet, which has "." and
  // "/" but neither "+" nor "=".
  return std::all_of(h.begin() + 7, h.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '/';
  });
}

// The files the TLS section names, without the configuration file itself; empty when TLS is off.
// Parse lets no section through with one of the first two missing, so just the CA file needs a
// test.
std::vector<std::string> Config::Files() const {
  std::vector<std::string> files;
  if (tls) {
    files.push_back(tls->certFile);
    files.push_back(tls->keyFile);
    if (!tls->clientCAFile.empty()) files.push_back(tls->clientCAFile);
  }
  return files;
}

// Works on the text alone and opens no file; path serves the messages and is kept in the result.
// The top-level keys are checked first, then the sections in a fixed order, so with errors in two
// sections the TLS one is reported wherever it stands in the file.
errors::Result<Config> Parse(std::string_view text, const std::string& path) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return fileError(path, Failure{"", e.msg, e.mark.line});
  }
  Config c;
  c.path = path;
  if (root.IsNull()) return c;  // an empty file: plain HTTP, no users
  // yaml-cpp can also throw while nodes are read, after the text has parsed, so this part has its
  // own handler and callers get an error value either way.
  try {
    if (!root.IsMap()) return fileError(path, at(root, "", "must be a mapping"));
    if (auto f = onlyKnown(root, "", {"tls_server_config", "http_server_config", "basic_auth_users"})) {
      return fileError(path, *f);
    }
    if (root["tls_server_config"]) {
      if (auto f = parseTLS(root["tls_server_config"], &c.tls)) return fileError(path, *f);
    }
    if (root["http_server_config"]) {
      if (auto f = parseHTTP(root["http_server_config"], &c)) return fileError(path, *f);
    }
    if (root["basic_auth_users"]) {
      if (auto f = parseUsers(root["basic_auth_users"], &c)) return fileError(path, *f);
    }
  } catch (const YAML::Exception& e) {
    return fileError(path, Failure{"", e.msg, e.mark.line});
  }
  return c;
}

// Reads and parses the file, then tries each TLS file it names, so a mistake in the text is
// reported before a missing certificate. The names are opened as written: a relative one starts
// from the process's working directory, not from the folder of the configuration.
errors::Result<Config> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::FromErrno(errno, "web config \"" + path + "\"");
  std::ostringstream text;
  text << in.rdbuf();
  // Asks the input stream, not text: copying an empty file marks text as failed although nothing
  // went wrong, and the empty string then parses to the plain configuration.
  if (in.bad()) return errors::Error::New("web config \"" + path + "\": read failed");
  auto c = Parse(text.str(), path);
  if (!c || !c->tls) return c;
  const auto& t = *c->tls;
  // The pointers lead into c, which has to stay in place until the loop is done. The CA file is
  // optional, and an empty name is skipped there.
  const std::pair<std::string_view, const std::string*> files[] = {
      {"cert_file", &t.certFile}, {"key_file", &t.keyFile}, {"client_ca_file", &t.clientCAFile}};
  for (const auto& [key, file] : files) {
    std::string why;
    if (!file->empty() && !readable(*file, &why)) {
      return errors::Error::New("web config \"" + path + "\": tls_server_config." + std::string(key) + ": \"" +
                                *file + "\": " + why);
    }
  }
  return c;
}

}  // namespace quorle::webconfig
