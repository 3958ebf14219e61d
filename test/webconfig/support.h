// Shared by the web-configuration tests against the built exporter: a
// private libvirt daemon, test certificates made at test time, the exporter
// started with -web.config.file, and curl as the HTTPS client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/webconfig/testing/certs.h"
#include "test/e2e/e2e.h"
#include "test/support/eventually.h"
#include "test/support/test_daemon.h"

namespace quorle::webconfig::e2etest {

// One answer as curl saw it; status 0 when no HTTP answer came (refused
// handshake, closed connection).
struct CurlResult {
  int status = 0;
  std::string headers;  // the header block as received
  std::string body;
};

// The exporter running with a web configuration, on 127.0.0.1:<free port>.
class WebExporter {
  struct Private {};

 public:
  explicit WebExporter(Private) {}
  // Starts it with `args` after the daemon's socket, the test driver and
  // the listen address; returns once it answers over `scheme` ("http" or
  // "https"; any answer counts) to curl with `probe` (a client certificate
  // where one is required).
  static errors::Result<std::unique_ptr<WebExporter>> Start(const std::string& socket, const std::string& scheme,
                                                            const std::vector<std::string>& args,
                                                            const std::string& probe = "-k");
  int Port() const { return port_; }
  e2e::Process& Proc() { return *proc_; }
  std::string Log() const { return dir_.Log(); }
  std::string URL(const std::string& path) const;

 private:
  e2e::RunDir dir_;
  std::string scheme_;
  int port_ = 0;
  std::unique_ptr<e2e::Process> proc_;
};

// curl `url` with `options` (already quoted for the shell): "--cacert X",
// "-u user:pass", "--cert X --key Y", "--tls-max 1.2".
CurlResult Curl(const std::string& url, const std::string& options);

// The serial number of the certificate a TLS server on 127.0.0.1:port
// presents ("" when no handshake), checked against `caFile`.
std::string ServedSerial(int port, const std::string& caFile);

// A bcrypt hash of `password` as an operator makes it: htpasswd -B.
std::string Htpasswd(const std::string& user, const std::string& password);

// testsupport::Eventually for conditions that run curl or a handshake: one
// look every 50 ms (each costs a process), for up to `limit`.
inline bool Await(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return testsupport::Eventually(done, limit, std::chrono::milliseconds(50));
}

// The whole of `text` between the first `before` and the next `after`.
std::string Between(const std::string& text, const std::string& before, const std::string& after);

}  // namespace quorle::webconfig::e2etest
