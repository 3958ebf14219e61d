// Helpers of the web-configuration tests (see support.h).
#include "test/webconfig/support.h"

#include <unistd.h>

#include <thread>

namespace quorle::webconfig::e2etest {

// Picks a free port, starts the exporter and polls it with curl. An error comes back when the
// process cannot be started, ends early or stays silent for the whole wait; the last two are told
// apart by whether it still runs.
errors::Result<std::unique_ptr<WebExporter>> WebExporter::Start(const std::string& socket, const std::string& scheme,
                                                                const std::vector<std::string>& args,
                                                                const std::string& probe) {
  // make_unique needs a public constructor; the Private argument, a type only the class itself can
  // name, keeps Start as the intended way to make one.
  auto e = std::make_unique<WebExporter>(Private{});
  e->scheme_ = scheme;
  e->port_ = e2e::FreePort();
  std::vector<std::string> all{"-web.listen-address=127.0.0.1:" + std::to_string(e->port_),
                               "-libvirt.uri=" + socket, "-libvirt.driver=test:///default"};
  // The caller's flags go after the fixed ones, so a test adds to the command line without
  // repeating the address, socket and driver.
  all.insert(all.end(), args.begin(), args.end());
  auto proc = e2e::Process::Start(e2e::ExporterPath(), all, e->dir_.Bin());
  if (!proc) return proc.error();
  e->proc_ = std::move(proc).value();
  // Any HTTP answer will do (401 included); -k: only whether it serves.
  const bool up = Await([&] { return !e->proc_->Running() || Curl(e->URL("/"), probe).status != 0; });
  // This check has to come before the one on `up`: the wait also ends with true when the process
  // has exited, and then its standard error tells why.
  if (!e->proc_->Running()) return errors::Error::New("the exporter ended: " + e->proc_->Stderr());
  if (!up) return errors::Error::New("the exporter never answered over " + scheme);
  return e;
}

std::string WebExporter::URL(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

CurlResult Curl(const std::string& url, const std::string& options) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/webconfig-curl.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return {};
  const std::string dir = tmpl;
  // Body and headers go to files, which leaves the status code alone on standard output. When no
  // answer came curl prints 000, which atoi turns into 0, and the closing `true` hides curl's own
  // exit status.
  auto out = e2e::Shell("curl -sS --max-time 20 -o " + dir + "/body -D " + dir + "/head -w '%{http_code}' " +
                        options + " '" + url + "' 2>/dev/null; true");
  CurlResult r;
  r.status = out ? std::atoi(out->c_str()) : 0;
  r.headers = e2e::ReadFile(dir + "/head");
  r.body = e2e::ReadFile(dir + "/body");
  e2e::Shell("rm -rf " + dir);
  return r;
}

std::string ServedSerial(int port, const std::string& caFile) {
  // The empty standard input makes s_client finish after the handshake instead of waiting for
  // something to send.
  auto out = e2e::Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " + caFile +
                        " </dev/null 2>/dev/null | openssl x509 -noout -serial 2>/dev/null; true");
  if (!out) return "";
  std::string s = *out;
  // The expected output is like "serial=0A1F" and a newline, which becomes "0A1F". When no
  // certificate came through the pipe the prefix is absent and the result is empty.
  if (s.rfind("serial=", 0) != 0) return "";
  s = s.substr(7);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// htpasswd prints "user:hash" and line ends; the part after the first colon, trimmed, is returned,
// or "" when there is no colon. The user name therefore must not contain a colon.
std::string Htpasswd(const std::string& user, const std::string& password) {
  // Cost 4, the least: the tests check many passwords.
  auto out = e2e::Shell("htpasswd -nbB -C 4 '" + user + "' '" + password + "'");
  if (!out) return "";
  std::string line = *out;
  const auto colon = line.find(':');
  if (colon == std::string::npos) return "";
  line = line.substr(colon + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// With text "x=5\ny", before "x=" and after "\n", a is 0 and b is 3, so 3 - 0 - 2 = 1 character,
// "5", is returned. A missing `before` gives "", a missing `after` the rest of the text.
std::string Between(const std::string& text, const std::string& before, const std::string& after) {
  const auto a = text.find(before);
  if (a == std::string::npos) return "";
  const auto b = text.find(after, a + before.size());
  return text.substr(a + before.size(), b == std::string::npos ? std::string::npos : b - a - before.size());
}

}  // namespace quorle::webconfig::e2etest
