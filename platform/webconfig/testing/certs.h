// Certificates for tests, made at test time with the openssl tool in a
// temporary directory (no key is ever committed):
//
//   CertDir d;
//   d.MakeCA("ca");                                      // ca.crt, ca.key
//   d.MakeCert("server", "ca", "localhost", {"DNS:localhost", "IP:127.0.0.1"});
//   d.File("server.crt")
#pragma once

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace quorle::webconfig::testing {

// The value of an Authorization header for basic authentication:
// "Basic " and the base64 of "user:password".
std::string BasicCredentials(const std::string& userPass);

class CertDir {
 public:
  CertDir();   // a fresh directory under $TMPDIR
  ~CertDir();  // removed with everything in it
  CertDir(const CertDir&) = delete;
  CertDir& operator=(const CertDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // A self-signed CA: <name>.crt and <name>.key.
  errors::Error MakeCA(const std::string& name);
  // A certificate signed by CA `ca` (made by MakeCA) for common name `cn`
  // with subject alternative names `sans` ("DNS:localhost", "IP:127.0.0.1",
  // "email:a@b", "URI:spiffe://x"), valid for `days` days: <name>.crt and
  // <name>.key. keyType "ec" (P-256, quick to make) or "rsa" (2048 bits).
  errors::Error MakeCert(const std::string& name, const std::string& ca, const std::string& cn,
                         const std::vector<std::string>& sans, int days = 30, const std::string& keyType = "ec");
  // Writes `content` to <name> (mode 0600); its path.
  std::string Write(const std::string& name, const std::string& content) const;
  // The contents of <name>.
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

// Runs a shell command with its output discarded; an error with the
// command and its status when it fails.
errors::Error Run(const std::string& command);

}  // namespace quorle::webconfig::testing
